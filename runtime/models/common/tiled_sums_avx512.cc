// The wide tiled kernels: a 512-bit register holds two rows' values (the lower half one row, the
// upper half the next) against one vector's, repeated in both halves, so each 256-bit half takes
// exactly the steps of the AVX2 kernel's register for its (row, vector) pair, and the folds below
// add the same lanes in the same order. A tile is two such row pairs against the eight vectors of
// one tail group. A call's last row, when the count is odd, goes through registers that hold that
// row in both halves against two vectors, sixteen vectors a tile; a set of four vectors or fewer
// goes to the AVX2 kernel.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "runtime/core/cpu_features.h"
#include "runtime/models/common/tiled_sums.h"

// GCC 12's AVX-512 header starts the shuffles, inserts and broadcasts from a register it
// initialises with itself on purpose (_mm512_undefined_*), which its own flow analysis reports.
// Clang has neither the report nor the warning's name.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zyvo::rt::impl::avx512 {
namespace {

template <FloatOrDouble T>
struct ZmmOf;
template <>
struct ZmmOf<float> {
  using V = __m512;
};
template <>
struct ZmmOf<double> {
  using V = __m512d;
};
template <FloatOrDouble T>
using Zmm = typename ZmmOf<T>::V;

// Row pairs per tile.
constexpr int kRowPairs = 2;

ZYVO_AVX512_KERNEL inline __m512 zero(float) { return _mm512_setzero_ps(); }
ZYVO_AVX512_KERNEL inline __m512d zero(double) { return _mm512_setzero_pd(); }
ZYVO_AVX512_KERNEL inline __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
ZYVO_AVX512_KERNEL inline __m512d add(__m512d a, __m512d b) { return _mm512_add_pd(a, b); }
ZYVO_AVX512_KERNEL inline __m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
ZYVO_AVX512_KERNEL inline __m512d sub(__m512d a, __m512d b) { return _mm512_sub_pd(a, b); }
ZYVO_AVX512_KERNEL inline __m512 fmadd(__m512 a, __m512 b, __m512 c) {
  return _mm512_fmadd_ps(a, b, c);
}
ZYVO_AVX512_KERNEL inline __m512d fmadd(__m512d a, __m512d b, __m512d c) {
  return _mm512_fmadd_pd(a, b, c);
}

// 256 bits at lo in the lower half, 256 bits at hi in the upper one.
ZYVO_AVX512_KERNEL inline __m512d halves(const double* lo, const double* hi) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(lo)), _mm256_loadu_pd(hi), 1);
}
ZYVO_AVX512_KERNEL inline __m512 halves(const float* lo, const float* hi) {
  return _mm512_castpd_ps(
      halves(reinterpret_cast<const double*>(lo), reinterpret_cast<const double*>(hi)));
}

// 256 bits at p in both halves.
ZYVO_AVX512_KERNEL inline __m512d both_halves(const double* p) {
  return _mm512_broadcast_f64x4(_mm256_loadu_pd(p));
}
ZYVO_AVX512_KERNEL inline __m512 both_halves(const float* p) {
  return _mm512_castpd_ps(both_halves(reinterpret_cast<const double*>(p)));
}

// lo in every lane of the lower half, hi in every lane of the upper one.
ZYVO_AVX512_KERNEL inline __m512 split(float lo, float hi) {
  return _mm512_mask_mov_ps(_mm512_set1_ps(lo), 0xFF00, _mm512_set1_ps(hi));
}
ZYVO_AVX512_KERNEL inline __m512d split(double lo, double hi) {
  return _mm512_mask_mov_pd(_mm512_set1_pd(lo), 0xF0, _mm512_set1_pd(hi));
}

// acc + (x - y)^2 (Square) or acc + x * y, lane by lane, as vector_sums' sum_step.
template <bool Square, typename V>
ZYVO_AVX512_KERNEL inline V sum_step(V x, V y, V acc) {
  if constexpr (Square) {
    const V d = sub(x, y);
    return fmadd(d, d, acc);
  } else {
    return fmadd(x, y, acc);
  }
}

// The operands of a register: with RowPairs, P row pairs (x[2q] and x[2q + 1] in the halves)
// against C vectors (v[c] in both halves); without, one row (x[0] in both halves) against C
// vector pairs, operand c holding v[lo] and v[lo + kTileLanes] for lo = c + c / kTileLanes *
// kTileLanes, so that each run of kTileLanes operands folds into 2 kTileLanes vectors in order.
// acc[q * C + c] takes the vector steps at begin, begin + stride, ... below end of row operand q
// and vector operand c, in locals for the loop as the AVX2 kernel keeps them.
template <FloatOrDouble T, bool Square, bool RowPairs, int P, int C>
ZYVO_AVX512_KERNEL inline void run_chain(const T* const* x, const T* const* v, int begin,
                                         int stride, int end, Zmm<T>* acc) {
  using V = Zmm<T>;
  constexpr int kRows = RowPairs ? 2 * P : 1;
  constexpr int kVectors = RowPairs ? C : 2 * C;
  V sums[P * C];
  const T* rows[kRows];
  const T* cols[kVectors];
#pragma GCC unroll 16
  for (int p = 0; p < P * C; ++p) sums[p] = acc[p];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r) rows[r] = x[r];
#pragma GCC unroll 16
  for (int c = 0; c < kVectors; ++c) cols[c] = v[c];
  for (int i = begin; i < end; i += stride) {
    V xv[P];
#pragma GCC unroll 8
    for (int q = 0; q < P; ++q) {
      xv[q] = RowPairs ? halves(rows[2 * q] + i, rows[2 * q + 1] + i) : both_halves(rows[0] + i);
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const int lo = c % kTileLanes<T> + c / kTileLanes<T> * 2 * kTileLanes<T>;
      const V vv =
          RowPairs ? both_halves(cols[c] + i) : halves(cols[lo] + i, cols[lo + kTileLanes<T>] + i);
#pragma GCC unroll 8
      for (int q = 0; q < P; ++q) sums[q * C + c] = sum_step<Square>(xv[q], vv, sums[q * C + c]);
    }
  }
#pragma GCC unroll 16
  for (int p = 0; p < P * C; ++p) acc[p] = sums[p];
}

// The lane sums over the vector steps of n elements, in the AVX2 kernel's order: one accumulator
// below four vector steps; else four, every fourth step to each and the steps past the last four
// to the first, added as (0 + 1) + (2 + 3).
template <FloatOrDouble T, bool Square, bool RowPairs, int P, int C>
ZYVO_AVX512_KERNEL inline void lane_sums(const T* const* x, const T* const* v, int n, Zmm<T>* out) {
  using V = Zmm<T>;
  constexpr int w = kTileLanes<T>;
  constexpr int A = P * C;
  const int vector_end = n - n % w;
#pragma GCC unroll 16
  for (int p = 0; p < A; ++p) out[p] = zero(T());
  if (n < 4 * w) {
    run_chain<T, Square, RowPairs, P, C>(x, v, 0, w, vector_end, out);
    return;
  }
  const int block_end = n / (4 * w) * (4 * w);
  run_chain<T, Square, RowPairs, P, C>(x, v, 0, 4 * w, block_end, out);
  run_chain<T, Square, RowPairs, P, C>(x, v, block_end, w, vector_end, out);
  V acc[A];
#pragma GCC unroll 16
  for (int p = 0; p < A; ++p) acc[p] = zero(T());
  run_chain<T, Square, RowPairs, P, C>(x, v, w, 4 * w, block_end, acc);
#pragma GCC unroll 16
  for (int p = 0; p < A; ++p) out[p] = add(out[p], acc[p]);
  V second[A];
#pragma GCC unroll 16
  for (int p = 0; p < A; ++p) second[p] = zero(T());
  run_chain<T, Square, RowPairs, P, C>(x, v, 2 * w, 4 * w, block_end, second);
#pragma GCC unroll 16
  for (int p = 0; p < A; ++p) acc[p] = zero(T());
  run_chain<T, Square, RowPairs, P, C>(x, v, 3 * w, 4 * w, block_end, acc);
#pragma GCC unroll 16
  for (int p = 0; p < A; ++p) out[p] = add(out[p], add(second[p], acc[p]));
}

// The first step of a fold: blocks of 128 bits, a = (L0, H0, L1, H1) and b the same for its
// halves 0 and 1 of 256 bits, give (L0 + H0, L1 + H1) of a, then of b.
ZYVO_AVX512_KERNEL inline __m512 low_high(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}
ZYVO_AVX512_KERNEL inline __m512d low_high(__m512d a, __m512d b) {
  return _mm512_add_pd(_mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Eight registers of float lane sums, each half folded as the AVX2 kernel folds a register (lane
// l + l+4, then l + l+2, then 0 + 1, the lower lane the first operand): lane 8 h + p of the
// result is the sum of half h of v[p].
ZYVO_AVX512_KERNEL inline __m512 fold_halves(const __m512* v) {
  const __m512 h01 = low_high(v[0], v[1]), h23 = low_high(v[2], v[3]), h45 = low_high(v[4], v[5]),
               h67 = low_high(v[6], v[7]);
  const __m512 q0123 = _mm512_add_ps(_mm512_shuffle_ps(h01, h23, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512 q4567 = _mm512_add_ps(_mm512_shuffle_ps(h45, h67, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_ps(h45, h67, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512 sums = _mm512_add_ps(_mm512_shuffle_ps(q0123, q4567, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_ps(q0123, q4567, _MM_SHUFFLE(3, 1, 3, 1)));
  // Lane i of sums holds half h of v[p] for (p, h) = even p: i = 4 h + p / 2; odd p: i = 8 +
  // 4 h + p / 2.
  const __m512i order = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  return _mm512_permutexvar_ps(order, sums);
}

// Four registers of double lane sums, each half folded as the AVX2 kernel folds a register (lane
// l + l+2, then 0 + 1): lane 4 h + p of the result is the sum of half h of v[p].
ZYVO_AVX512_KERNEL inline __m512d fold_halves(const __m512d* v) {
  const __m512d h01 = low_high(v[0], v[1]), h23 = low_high(v[2], v[3]);
  const __m512d sums = _mm512_add_pd(_mm512_unpacklo_pd(h01, h23), _mm512_unpackhi_pd(h01, h23));
  // Lane i of sums holds half h of v[p] for i = 4 (p % 2) + 2 h + p / 2.
  const __m512i order = _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7);
  return _mm512_permutexvar_pd(order, sums);
}

// The sums of one tile: rows x[0..2P) against the kTileGroup vectors v, row r's sums at
// sums[r * kTileGroup]. tail holds, for each column past the last vector step, the values of the
// group v belongs to.
template <bool Square, int P>
ZYVO_AVX512_KERNEL inline void tile(const float* const* x, const float* const* v, int n,
                                    const float* tail, float* sums) {
  __m512 lanes[P * kTileGroup];
  lane_sums<float, Square, true, P, kTileGroup>(x, v, n, lanes);
  const int vector_end = n - n % 8;
#pragma GCC unroll 4
  for (int q = 0; q < P; ++q) {
    __m512 total = fold_halves(lanes + q * kTileGroup);
    const float* t = tail;
    for (int j = vector_end; j < n; ++j, t += kTileGroup) {
      total = sum_step<Square>(split(x[2 * q][j], x[2 * q + 1][j]), both_halves(t), total);
    }
    _mm512_storeu_ps(sums + 2 * q * kTileGroup, total);
  }
}

template <bool Square, int P>
ZYVO_AVX512_KERNEL inline void tile(const double* const* x, const double* const* v, int n,
                                    const double* tail, double* sums) {
  __m512d lanes[P * kTileGroup];
  lane_sums<double, Square, true, P, kTileGroup>(x, v, n, lanes);
  const int vector_end = n - n % 4;
#pragma GCC unroll 4
  for (int q = 0; q < P; ++q) {
    // Vectors 0-3 of both rows, then vectors 4-7.
    __m512d first = fold_halves(lanes + q * kTileGroup);
    __m512d second = fold_halves(lanes + q * kTileGroup + 4);
    const double* t = tail;
    for (int j = vector_end; j < n; ++j, t += kTileGroup) {
      const __m512d xv = split(x[2 * q][j], x[2 * q + 1][j]);
      first = sum_step<Square>(xv, both_halves(t), first);
      second = sum_step<Square>(xv, both_halves(t + 4), second);
    }
    _mm512_storeu_pd(sums + 2 * q * kTileGroup,
                     _mm512_shuffle_f64x2(first, second, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm512_storeu_pd(sums + (2 * q + 1) * kTileGroup,
                     _mm512_shuffle_f64x2(first, second, _MM_SHUFFLE(3, 2, 3, 2)));
  }
}

// One row against the 2 kTileGroup vectors v (two tail groups, tail0 and tail1), its sums in
// vector order at sums.
template <bool Square>
ZYVO_AVX512_KERNEL inline void row_tile(const float* x, const float* const* v, int n,
                                        const float* tail0, const float* tail1, float* sums) {
  __m512 lanes[8];
  lane_sums<float, Square, false, 1, 8>(&x, v, n, lanes);
  __m512 total = fold_halves(lanes);
  const int vector_end = n - n % 8;
  for (int j = vector_end, t = 0; j < n; ++j, t += kTileGroup) {
    total = sum_step<Square>(_mm512_set1_ps(x[j]), halves(tail0 + t, tail1 + t), total);
  }
  _mm512_storeu_ps(sums, total);
}

template <bool Square>
ZYVO_AVX512_KERNEL inline void row_tile(const double* x, const double* const* v, int n,
                                        const double* tail0, const double* tail1, double* sums) {
  __m512d lanes[8];
  lane_sums<double, Square, false, 1, 8>(&x, v, n, lanes);
  __m512d first = fold_halves(lanes);
  __m512d second = fold_halves(lanes + 4);
  const int vector_end = n - n % 4;
  for (int j = vector_end, t = 0; j < n; ++j, t += kTileGroup) {
    const __m512d xv = _mm512_set1_pd(x[j]);
    first = sum_step<Square>(xv, _mm512_loadu_pd(tail0 + t), first);
    second = sum_step<Square>(xv, _mm512_loadu_pd(tail1 + t), second);
  }
  _mm512_storeu_pd(sums, first);
  _mm512_storeu_pd(sums + kTileGroup, second);
}

// Row x against vectors [first, last) of the set, into out.
template <FloatOrDouble T, bool Square>
ZYVO_AVX512_KERNEL void sweep_row(const T* x, const T* vectors, int count, int width,
                                  const T* tails, int first, int last, T* out) {
  constexpr int C = 2 * kTileGroup;
  const int groups = (count + kTileGroup - 1) / kTileGroup;
  const size_t group_size = static_cast<size_t>(width % kTileLanes<T>) * kTileGroup;
  for (int k = first; k < last; k += C) {
    const T* v[C];
    tiled_sums_detail::tile_vectors<T, C>(vectors, count, width, k, v);
    const int g = k / kTileGroup;
    const T* tail0 = tails + g * group_size;
    const T* tail1 = g + 1 < groups ? tail0 + group_size : tail0;
    alignas(64) T sums[C];
    row_tile<Square>(x, v, width, tail0, tail1, sums);
    tiled_sums_detail::store_tile<T, 1, C>(sums, 0, k, last, out, 0);
  }
}

// Rows [0, rows) (a multiple of 2P) against vectors [first, last) of the set.
template <FloatOrDouble T, bool Square, int P>
ZYVO_AVX512_KERNEL void sweep(const T* X, int rows, const T* vectors, int count, int width,
                              const T* tails, int first, int last, T* out, size_t ldo) {
  constexpr int R = 2 * P;
  const int tail_columns = width % kTileLanes<T>;
  const size_t stride = static_cast<size_t>(width);
  for (int r = 0; r + R <= rows; r += R) {
    const T* x[R];
    for (int q = 0; q < R; ++q) x[q] = X + static_cast<size_t>(r + q) * stride;
    for (int k = first; k < last; k += kTileGroup) {
      const T* v[kTileGroup];
      tiled_sums_detail::tile_vectors<T, kTileGroup>(vectors, count, width, k, v);
      const T* tail = tails + static_cast<size_t>(k / kTileGroup) * tail_columns * kTileGroup;
      alignas(64) T sums[R * kTileGroup];
      tile<Square, P>(x, v, width, tail, sums);
      tiled_sums_detail::store_tile<T, R, kTileGroup>(sums, r, k, last, out, ldo);
    }
  }
}

}  // namespace

template <FloatOrDouble T, bool Square>
ZYVO_AVX512_KERNEL void tiled_sums(const T* X, int rows, const T* vectors, int count, int width,
                                   const T* tails, T* out, size_t ldo) {
  if (rows <= 0 || count <= 0) return;
  if (count <= kTileGroup / 2) {
    // The AVX2 kernel's tile of two rows and four vectors fits such a set; the wide one would sum
    // eight vectors, half or more of them repeats.
    avx2::tiled_sums<T, Square>(X, rows, vectors, count, width, tails, out, ldo);
    return;
  }
  const int block = tile_block_vectors<T>(width);
  constexpr int kTileRows = 2 * kRowPairs;
  const int tiled_rows = rows - rows % kTileRows;
  const int paired_rows = rows - rows % 2;
  const size_t stride = static_cast<size_t>(width);
  for (int first = 0; first < count; first += block) {
    const int last = static_cast<int>(std::min<int64_t>(int64_t{first} + block, count));
    sweep<T, Square, kRowPairs>(X, tiled_rows, vectors, count, width, tails, first, last, out, ldo);
    sweep<T, Square, 1>(X + tiled_rows * stride, paired_rows - tiled_rows, vectors, count, width,
                        tails, first, last, out + tiled_rows * ldo, ldo);
    if (paired_rows < rows) {
      sweep_row<T, Square>(X + paired_rows * stride, vectors, count, width, tails, first, last,
                           out + paired_rows * ldo);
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

}  // namespace zyvo::rt::impl::avx512
