// The wide Manhattan kernel: a 512-bit register holds two groups of centers side by side (the
// lower half group g, the upper half group g + 1, each as the AVX2 kernel's register holds it), so
// every lane takes the same in-order sum of |x_j - c_j| as the AVX2 kernel's lane for its center.
// Four rows against four groups per pass; sets of two groups or fewer keep the AVX2 kernel.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "runtime/core/cpu_features.h"
#include "runtime/models/clustering/prototype_distances.h"

// GCC 12's AVX-512 header starts its inserts from a register it initialises with itself on
// purpose (_mm512_undefined_*), which its own flow analysis reports. Clang has neither.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zyvo::rt::impl::avx512 {
namespace {

constexpr int kRows = 4;
// Groups of centers per pass: two registers of two groups.
constexpr int kGroups = 4;

// |lo - c| for the lanes of the two groups at c0 (lower half) and c1 (upper half).
ZYVO_AVX512_KERNEL inline __m512 abs_difference(__m512 x, const float* c0, const float* c1) {
  const __m512 c = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(c0))),
                         _mm256_castps_pd(_mm256_loadu_ps(c1)), 1));
  return _mm512_abs_ps(_mm512_sub_ps(x, c));
}
ZYVO_AVX512_KERNEL inline __m512d abs_difference(__m512d x, const double* c0, const double* c1) {
  const __m512d c =
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(c0)), _mm256_loadu_pd(c1), 1);
  return _mm512_abs_pd(_mm512_sub_pd(x, c));
}

ZYVO_AVX512_KERNEL inline __m512 zero(float) { return _mm512_setzero_ps(); }
ZYVO_AVX512_KERNEL inline __m512d zero(double) { return _mm512_setzero_pd(); }
ZYVO_AVX512_KERNEL inline __m512 broadcast(float x) { return _mm512_set1_ps(x); }
ZYVO_AVX512_KERNEL inline __m512d broadcast(double x) { return _mm512_set1_pd(x); }
ZYVO_AVX512_KERNEL inline __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
ZYVO_AVX512_KERNEL inline __m512d add(__m512d a, __m512d b) { return _mm512_add_pd(a, b); }
ZYVO_AVX512_KERNEL inline void store(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
ZYVO_AVX512_KERNEL inline void store(double* p, __m512d v) { _mm512_storeu_pd(p, v); }

// Rows x[0..R) against the groups g[0..4) (feature-major, L values per feature): sums[r][v * L +
// l] = the in-order sum of |x_rj - c_j| for center l of group v.
template <FloatOrDouble T, int R>
ZYVO_AVX512_KERNEL void tile(const T* const* x, const T* const* g, int F, T* sums) {
  constexpr int L = kTileLanes<T>;
  using V = decltype(zero(T()));
  V acc[R][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = zero(T());
  for (int j = 0; j < F; ++j) {
    const size_t at = static_cast<size_t>(j) * L;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const V xv = broadcast(x[r][j]);
      acc[r][0] = add(acc[r][0], abs_difference(xv, g[0] + at, g[1] + at));
      acc[r][1] = add(acc[r][1], abs_difference(xv, g[2] + at, g[3] + at));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    store(sums + r * kGroups * L, acc[r][0]);
    store(sums + r * kGroups * L + 2 * L, acc[r][1]);
  }
}

template <FloatOrDouble T, int R>
ZYVO_AVX512_KERNEL void rows_pass(const T* X, int first_row, const T* by_feature, int K, int F,
                                  T* out) {
  constexpr int L = kTileLanes<T>;
  const int groups = (K + L - 1) / L;
  const size_t group_size = static_cast<size_t>(F) * L;
  const T* x[R];
  for (int r = 0; r < R; ++r) x[r] = X + static_cast<size_t>(first_row + r) * F;
  for (int first = 0; first < groups; first += kGroups) {
    const T* g[kGroups];
    for (int v = 0; v < kGroups; ++v)
      g[v] = by_feature + std::min(first + v, groups - 1) * group_size;
    alignas(64) T sums[R * kGroups * L];
    tile<T, R>(x, g, F, sums);
    const int valid = std::min(kGroups * L, K - first * L);
    for (int r = 0; r < R; ++r) {
      std::copy(sums + r * kGroups * L, sums + r * kGroups * L + valid,
                out + static_cast<size_t>(first_row + r) * K + first * L);
    }
  }
}

}  // namespace

template <FloatOrDouble T>
ZYVO_AVX512_KERNEL void manhattan_distances(const T* X, int rows, const T* by_feature,
                                            int n_centers, int n_features, T* out) {
  if (n_centers <= 2 * kTileLanes<T>) {
    // The AVX2 kernel's pass of two groups holds such a set; the wide one would add two more.
    avx2::manhattan_distances(X, rows, by_feature, n_centers, n_features, out);
    return;
  }
  int r = 0;
  for (; r + kRows <= rows; r += kRows) {
    rows_pass<T, kRows>(X, r, by_feature, n_centers, n_features, out);
  }
  for (; r < rows; ++r) rows_pass<T, 1>(X, r, by_feature, n_centers, n_features, out);
}

template void manhattan_distances(const float*, int, const float*, int, int, float*);
template void manhattan_distances(const double*, int, const double*, int, int, double*);

}  // namespace zyvo::rt::impl::avx512
