// The wide twin of the AVX2 plain-distance kernel: sixteen reference rows at a time in two
// 512-bit registers, each lane taking the same in-order steps as an AVX2 lane.
#include <immintrin.h>

#include "runtime/core/cpu_features.h"
#include "runtime/models/anomaly/lof_plain_distances.h"

// GCC 12's AVX-512 header passes a register it initialises with itself on purpose
// (_mm512_undefined_*) to its masked forms, which its own flow analysis reports. Clang has
// neither.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zyvo::rt::impl::avx512 {
namespace {

template <int R>
ZYVO_AVX512_KERNEL void plain_rows(const double* queries, int first, int width,
                                   const double* columns, int count, bool sum, double* out,
                                   size_t ldo) {
  for (int c = 0; c < count; c += 16) {
    __m512d low[R], high[R];
    for (int q = 0; q < R; ++q) low[q] = high[q] = _mm512_setzero_pd();
    for (int j = 0; j < width; ++j) {
      const double* column = columns + static_cast<size_t>(j) * kLofColumnStride + c;
      const __m512d b0 = _mm512_loadu_pd(column);
      const __m512d b1 = _mm512_loadu_pd(column + 8);
      for (int q = 0; q < R; ++q) {
        const __m512d x = _mm512_set1_pd(queries[static_cast<size_t>(first + q) * width + j]);
        const __m512d d0 = _mm512_abs_pd(_mm512_sub_pd(x, b0));
        const __m512d d1 = _mm512_abs_pd(_mm512_sub_pd(x, b1));
        low[q] = sum ? _mm512_add_pd(low[q], d0) : _mm512_max_pd(d0, low[q]);
        high[q] = sum ? _mm512_add_pd(high[q], d1) : _mm512_max_pd(d1, high[q]);
      }
    }
    for (int q = 0; q < R; ++q) {
      double* row = out + static_cast<size_t>(first + q) * ldo + c;
      _mm512_storeu_pd(row, low[q]);
      _mm512_storeu_pd(row + 8, high[q]);
    }
  }
}

}  // namespace

ZYVO_AVX512_KERNEL void lof_plain_distances(const double* queries, int rows, int width,
                                            const double* columns, int count, bool sum, double* out,
                                            size_t ldo) {
  int r = 0;
  for (; r + 4 <= rows; r += 4) plain_rows<4>(queries, r, width, columns, count, sum, out, ldo);
  for (; r < rows; ++r) plain_rows<1>(queries, r, width, columns, count, sum, out, ldo);
}

}  // namespace zyvo::rt::impl::avx512
