#include "runtime/models/linear/dot_kernels.h"

#include <cmath>
#include <cstddef>

#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {

template <FloatOrDouble T>
T dot(const T* a, const T* b, int n) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  typename S::V s0 = S::zero(), s1 = S::zero(), s2 = S::zero(), s3 = S::zero();
  int i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    s0 = S::fmadd(S::load(a + i), S::load(b + i), s0);
    s1 = S::fmadd(S::load(a + i + L), S::load(b + i + L), s1);
    s2 = S::fmadd(S::load(a + i + 2 * L), S::load(b + i + 2 * L), s2);
    s3 = S::fmadd(S::load(a + i + 3 * L), S::load(b + i + 3 * L), s3);
  }
  typename S::V s = S::add(S::add(s0, s1), S::add(s2, s3));
  for (; i + L <= n; i += L) s = S::fmadd(S::load(a + i), S::load(b + i), s);
  T total = S::sum(s);
  for (; i < n; ++i) total = std::fma(a[i], b[i], total);
  return total;
}

namespace {

// dot of R rows with one coefficient row, each row in dot's own steps and order: four partial
// sums over blocks of four vectors, merged, single vector steps, then the scalar tail. Each
// coefficient load serves the R rows.
template <FloatOrDouble T, int R>
void dot_rows(const T* const* rows, const T* w, int n, T* out) {
  using S = SimdLanes<T>;
  using V = typename S::V;
  constexpr int L = S::kLanes;
  V p[R][4];
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) p[q][j] = S::zero();
  }
  int i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const V wj = S::load(w + i + j * L);
#pragma GCC unroll 4
      for (int q = 0; q < R; ++q) p[q][j] = S::fmadd(S::load(rows[q] + i + j * L), wj, p[q][j]);
    }
  }
  V s[R];
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) s[q] = S::add(S::add(p[q][0], p[q][1]), S::add(p[q][2], p[q][3]));
  for (; i + L <= n; i += L) {
    const V wv = S::load(w + i);
#pragma GCC unroll 4
    for (int q = 0; q < R; ++q) s[q] = S::fmadd(S::load(rows[q] + i), wv, s[q]);
  }
#pragma GCC unroll 4
  for (int q = 0; q < R; ++q) {
    T total = S::sum(s[q]);
    for (int k = i; k < n; ++k) total = std::fma(rows[q][k], w[k], total);
    out[q] = total;
  }
}

}  // namespace

template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out) {
  const size_t step = static_cast<size_t>(stride);
  const T* rows[4] = {x, x + step, x + 2 * step, x + 3 * step};
  // Every row takes dot's steps in dot's order, so its sum is the one dot gives it alone: which
  // rows share a call never changes a score.
  dot_rows<T, 4>(rows, w, n, out);
}

// In dot every partial sum starts at +0, and a zero product added to a partial sum leaves it as it
// was (x + ±0 is x, and +0 + -0 is +0), so a partial sum only ever takes in the row's ones: the
// weights at those columns, added in column order within their lane.
template <FloatOrDouble T>
T dot_of_ones(const int32_t* columns, int count, const T* w, int n) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  const int blocks_end = n / (4 * L) * (4 * L);
  const int vectors_end = blocks_end + (n - blocks_end) / L * L;
  alignas(32) T partial[4][L] = {};
  int at = 0;
  for (; at < count && columns[at] < blocks_end; ++at) {
    partial[(columns[at] / L) % 4][columns[at] % L] += w[columns[at]];
  }
  typename S::V s = S::add(S::add(S::load(partial[0]), S::load(partial[1])),
                           S::add(S::load(partial[2]), S::load(partial[3])));
  alignas(32) T lanes[L];
  S::store(lanes, s);
  for (; at < count && columns[at] < vectors_end; ++at) lanes[columns[at] % L] += w[columns[at]];
  T total = S::sum(S::load(lanes));
  for (; at < count && columns[at] < n; ++at) total += w[columns[at]];
  return total;
}

namespace reference {

template <FloatOrDouble T>
T dot(const T* a, const T* b, int n) {
  T total = 0;
  for (int i = 0; i < n; ++i) total = std::fma(a[i], b[i], total);
  return total;
}

template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out) {
  for (int q = 0; q < 4; ++q) out[q] = reference::dot(x + static_cast<size_t>(q) * stride, w, n);
}

template float dot(const float*, const float*, int);
template double dot(const double*, const double*, int);
template void dot_four_rows(const float*, int, const float*, int, float*);
template void dot_four_rows(const double*, int, const double*, int, double*);

}  // namespace reference

template float dot(const float*, const float*, int);
template double dot(const double*, const double*, int);
template void dot_four_rows(const float*, int, const float*, int, float*);
template void dot_four_rows(const double*, int, const double*, int, double*);
template float dot_of_ones(const int32_t*, int, const float*, int);
template double dot_of_ones(const int32_t*, int, const double*, int);

}  // namespace zyvo::rt::impl
