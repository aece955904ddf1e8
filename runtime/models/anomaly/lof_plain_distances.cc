/*
 * Turns a chunk of reference rows into feature columns and measures blocks of query rows against
 * them. The public entry hands each call to a kernel chosen by CPU. The AVX2 kernel here keeps its
 * running totals in registers across all features and writes them out once per group of eight
 * reference rows.
 */
#include "runtime/models/anomaly/lof_plain_distances.h"

#include <immintrin.h>

#include "runtime/core/cpu_features.h"

namespace zyvo::rt::impl {

std::vector<double> lof_chunk_columns(const double* rows, int count, int width) {
  // The zero fill matters when count is no multiple of eight: with count 10, the second group
  // loads entries 8 to 15, so 10 to 15 must exist and be initialised.
  std::vector<double> columns(static_cast<size_t>(width) * kLofColumnStride, 0.0);
  for (int c = 0; c < count; ++c) {
    for (int j = 0; j < width; ++j) {
      columns[static_cast<size_t>(j) * kLofColumnStride + c] =
          rows[static_cast<size_t>(c) * width + j];
    }
  }
  return columns;
}

void lof_plain_distances(const double* queries, int rows, int width, const double* columns,
                         int count, bool sum, double* out, size_t ldo) {
  // A function-local static is initialised once, even under concurrent first calls.
  static const auto kernel =
      cpu_has_avx512() ? &avx512::lof_plain_distances : &avx2::lof_plain_distances;
  kernel(queries, rows, width, columns, count, sum, out, ldo);
}

namespace avx2 {
namespace {

// R query rows against eight reference rows at a time (two registers).
template <int R>
void plain_rows(const double* queries, int first, int width, const double* columns, int count,
                bool sum, double* out, size_t ldo) {
  // -0.0 has only the sign bit set, so andnot with it gives the absolute value.
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (int c = 0; c < count; c += 8) {
    __m256d low[R], high[R];
    // Zero starts both modes, since no absolute difference is below it.
    for (int q = 0; q < R; ++q) low[q] = high[q] = _mm256_setzero_pd();
    for (int j = 0; j < width; ++j) {
      const double* column = columns + static_cast<size_t>(j) * kLofColumnStride + c;
      const __m256d b0 = _mm256_loadu_pd(column);
      const __m256d b1 = _mm256_loadu_pd(column + 4);
      for (int q = 0; q < R; ++q) {
        const __m256d x = _mm256_set1_pd(queries[static_cast<size_t>(first + q) * width + j]);
        const __m256d d0 = _mm256_andnot_pd(sign, _mm256_sub_pd(x, b0));
        const __m256d d1 = _mm256_andnot_pd(sign, _mm256_sub_pd(x, b1));
        // s + |d| as `s += |d|` adds; max(d, m) is std::max(m, d): m kept on ties and on NaN.
        low[q] = sum ? _mm256_add_pd(low[q], d0) : _mm256_max_pd(d0, low[q]);
        high[q] = sum ? _mm256_add_pd(high[q], d1) : _mm256_max_pd(d1, high[q]);
      }
    }
    for (int q = 0; q < R; ++q) {
      double* row = out + static_cast<size_t>(first + q) * ldo + c;
      _mm256_storeu_pd(row, low[q]);
      _mm256_storeu_pd(row + 4, high[q]);
    }
  }
}

}  // namespace

void lof_plain_distances(const double* queries, int rows, int width, const double* columns,
                         int count, bool sum, double* out, size_t ldo) {
  int r = 0;
  // Four rows take eight accumulators, half of AVX2's sixteen registers; 7 rows run as one group
  // of four, then three singles.
  for (; r + 4 <= rows; r += 4) plain_rows<4>(queries, r, width, columns, count, sum, out, ldo);
  for (; r < rows; ++r) plain_rows<1>(queries, r, width, columns, count, sum, out, ldo);
}

}  // namespace avx2
}  // namespace zyvo::rt::impl
