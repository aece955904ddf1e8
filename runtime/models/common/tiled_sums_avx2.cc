// The AVX2 tiled kernels: eight (row, vector) pairs per pass, each pair in the lanes of one
// 256-bit register.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "runtime/models/common/simd_lanes.h"
#include "runtime/models/common/tiled_sums.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl::avx2 {
namespace {

// Pairs per tile: the vectors of one group of the tail table against one row, or half of them
// against two.
constexpr int kPairs = kTileGroup;

using vector_sums_detail::sum_step;

// acc[r * C + c] takes the vector steps at begin, begin + stride, ... below end of row r and
// vector c. The accumulators are copied into locals for the loop: through the pointer (vector
// types may alias the element loads) they would be stored and reloaded at every step.
template <FloatOrDouble T, bool Square, int R, int C>
inline void run_chain(const T* const* x, const T* const* v, int begin, int stride, int end,
                      typename SimdLanes<T>::V* acc) {
  using S = SimdLanes<T>;
  typename S::V sums[R * C];
  const T* rows[R];
  const T* cols[C];
#pragma GCC unroll 8
  for (int p = 0; p < R * C; ++p) sums[p] = acc[p];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = x[r];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) cols[c] = v[c];
  for (int i = begin; i < end; i += stride) {
    typename S::V xv[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) xv[r] = S::load(rows[r] + i);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const typename S::V vv = S::load(cols[c] + i);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) sums[r * C + c] = sum_step<T, Square>(xv[r], vv, sums[r * C + c]);
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < R * C; ++p) acc[p] = sums[p];
}

// The lane sums of the eight pairs over the vector steps of n elements, in the order of
// vector_sums_detail::accumulate: one accumulator below four vector steps; else four, every
// fourth step to each and the steps past the last four to the first, added as (0 + 1) + (2 + 3).
template <FloatOrDouble T, bool Square, int R, int C>
inline void lane_sums(const T* const* x, const T* const* v, int n, typename SimdLanes<T>::V* out) {
  using S = SimdLanes<T>;
  constexpr int w = S::kLanes;
  const int vector_end = n - n % w;
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) out[p] = S::zero();
  if (n < 4 * w) {
    run_chain<T, Square, R, C>(x, v, 0, w, vector_end, out);
    return;
  }
  const int block_end = n / (4 * w) * (4 * w);
  run_chain<T, Square, R, C>(x, v, 0, 4 * w, block_end, out);
  run_chain<T, Square, R, C>(x, v, block_end, w, vector_end, out);
  typename S::V acc[kPairs];
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) acc[p] = S::zero();
  run_chain<T, Square, R, C>(x, v, w, 4 * w, block_end, acc);
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) out[p] = S::add(out[p], acc[p]);
  typename S::V second[kPairs];
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) second[p] = S::zero();
  run_chain<T, Square, R, C>(x, v, 2 * w, 4 * w, block_end, second);
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) acc[p] = S::zero();
  run_chain<T, Square, R, C>(x, v, 3 * w, 4 * w, block_end, acc);
#pragma GCC unroll 8
  for (int p = 0; p < kPairs; ++p) out[p] = S::add(out[p], S::add(second[p], acc[p]));
}

// Eight float lane sums folded as SimdLanes<float>::sum folds one (l + l+4, then l + l+2, then 0 +
// 1, the lower lane always the first operand): lane p of the result is the sum of v[p].
inline __m256 fold_pairs(const __m256* v) {
  // The transposed fold leaves sum i in lane (0, 4, 1, 5, 2, 6, 3, 7)[i]; feeding pair p as
  // operand (0, 2, 4, 6, 1, 3, 5, 7)[p] puts it in lane p.
  const __m256 a0 = v[0], a1 = v[4], a2 = v[1], a3 = v[5], a4 = v[2], a5 = v[6], a6 = v[3],
               a7 = v[7];
  auto halves = [](__m256 p, __m256 q) {
    return _mm256_add_ps(_mm256_permute2f128_ps(p, q, 0x20), _mm256_permute2f128_ps(p, q, 0x31));
  };
  const __m256 h01 = halves(a0, a1), h23 = halves(a2, a3), h45 = halves(a4, a5),
               h67 = halves(a6, a7);
  const __m256 q0123 = _mm256_add_ps(_mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m256 q4567 = _mm256_add_ps(_mm256_shuffle_ps(h45, h67, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm256_shuffle_ps(h45, h67, _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm256_add_ps(_mm256_shuffle_ps(q0123, q4567, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm256_shuffle_ps(q0123, q4567, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Four double lane sums folded as SimdLanes<double>::sum folds one (l + l+2, then 0 + 1): lane p of
// the result is the sum of v[p].
inline __m256d fold_pairs(const __m256d* v) {
  // Sum i lands in lane (0, 2, 1, 3)[i]; pair p goes in as operand (0, 2, 1, 3)[p].
  const __m256d a0 = v[0], a1 = v[2], a2 = v[1], a3 = v[3];
  const __m256d h01 =
      _mm256_add_pd(_mm256_permute2f128_pd(a0, a1, 0x20), _mm256_permute2f128_pd(a0, a1, 0x31));
  const __m256d h23 =
      _mm256_add_pd(_mm256_permute2f128_pd(a2, a3, 0x20), _mm256_permute2f128_pd(a2, a3, 0x31));
  return _mm256_add_pd(_mm256_unpacklo_pd(h01, h23), _mm256_unpackhi_pd(h01, h23));
}

// The sums of one tile: pair p = r * C + c of rows x[0..R) and vectors v[0..C) goes to
// sums[p]. tail holds, for each column past the last vector step, the values of the group of
// eight vectors that v belongs to; v is its half `half` when C is 4.
template <bool Square, int R, int C>
inline void tile(const float* const* x, const float* const* v, int n, const float* tail, int half,
                 float* sums) {
  __m256 lanes[kPairs];
  lane_sums<float, Square, R, C>(x, v, n, lanes);
  __m256 total = fold_pairs(lanes);
  const int vector_end = n - n % 8;
  for (int j = vector_end; j < n; ++j, tail += kPairs) {
    __m256 xv, vv;
    if constexpr (R == 2) {
      xv = _mm256_set_m128(_mm_set1_ps(x[1][j]), _mm_set1_ps(x[0][j]));
      vv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(tail + 4 * half));
    } else {
      xv = _mm256_set1_ps(x[0][j]);
      vv = _mm256_loadu_ps(tail);
    }
    total = sum_step<float, Square>(xv, vv, total);
  }
  _mm256_storeu_ps(sums, total);
}

template <bool Square, int R, int C>
inline void tile(const double* const* x, const double* const* v, int n, const double* tail,
                 int half, double* sums) {
  __m256d lanes[kPairs];
  lane_sums<double, Square, R, C>(x, v, n, lanes);
  __m256d first = fold_pairs(lanes);
  __m256d second = fold_pairs(lanes + 4);
  const int vector_end = n - n % 4;
  for (int j = vector_end; j < n; ++j, tail += kPairs) {
    if constexpr (R == 2) {
      const __m256d vv = _mm256_loadu_pd(tail + 4 * half);
      first = sum_step<double, Square>(_mm256_set1_pd(x[0][j]), vv, first);
      second = sum_step<double, Square>(_mm256_set1_pd(x[1][j]), vv, second);
    } else {
      const __m256d xv = _mm256_set1_pd(x[0][j]);
      first = sum_step<double, Square>(xv, _mm256_loadu_pd(tail), first);
      second = sum_step<double, Square>(xv, _mm256_loadu_pd(tail + 4), second);
    }
  }
  _mm256_storeu_pd(sums, first);
  _mm256_storeu_pd(sums + 4, second);
}

// Rows [0, rows) against vectors [first, last) of the set, R rows and C vectors per tile.
template <FloatOrDouble T, bool Square, int R, int C>
void sweep(const T* X, int rows, const T* vectors, int count, int width, const T* tails, int first,
           int last, T* out, size_t ldo) {
  const int tail_columns = width % kTileLanes<T>;
  const size_t stride = static_cast<size_t>(width);
  for (int r = 0; r + R <= rows; r += R) {
    const T* x[R];
    for (int q = 0; q < R; ++q) x[q] = X + static_cast<size_t>(r + q) * stride;
    for (int k = first; k < last; k += C) {
      const T* v[C];
      tiled_sums_detail::tile_vectors<T, C>(vectors, count, width, k, v);
      const T* tail = tails + static_cast<size_t>(k / kPairs) * tail_columns * kPairs;
      alignas(32) T sums[kPairs];
      tile<Square, R, C>(x, v, width, tail, (k % kPairs) / C, sums);
      tiled_sums_detail::store_tile<T, R, C>(sums, r, k, last, out, ldo);
    }
  }
}

}  // namespace

template <FloatOrDouble T, bool Square>
void tiled_sums(const T* X, int rows, const T* vectors, int count, int width, const T* tails,
                T* out, size_t ldo) {
  if (rows <= 0 || count <= 0) return;
  const int block = tile_block_vectors<T>(width);
  const int paired_rows = rows - rows % 2;
  for (int first = 0; first < count; first += block) {
    const int last = static_cast<int>(std::min<int64_t>(int64_t{first} + block, count));
    sweep<T, Square, 2, 4>(X, paired_rows, vectors, count, width, tails, first, last, out, ldo);
    if (paired_rows < rows) {
      sweep<T, Square, 1, 8>(X + static_cast<size_t>(paired_rows) * width, 1, vectors, count, width,
                             tails, first, last, out + paired_rows * ldo, ldo);
    }
  }
}

template void tiled_sums<float, true>(const float*, int, const float*, int, int, const float*,
                                      float*, size_t);
template void tiled_sums<float, false>(const float*, int, const float*, int, int, const float*,
                                       float*, size_t);
template void tiled_sums<double, true>(const double*, int, const double*, int, int, const double*,
                                       double*, size_t);
template void tiled_sums<double, false>(const double*, int, const double*, int, int, const double*,
                                        double*, size_t);

}  // namespace zyvo::rt::impl::avx2
