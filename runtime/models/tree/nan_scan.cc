/*
 * Compares values with themselves, which is unordered only for NaN, and stops at the first vector
 * with a hit.
 */
#include "runtime/models/tree/nan_scan.h"

#include <immintrin.h>

namespace zyvo::rt::impl {

bool contains_nan(const float* data, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(data + i);
    if (_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)) != 0) return true;
  }
  // At most seven values remain; with n <= 0 the loop never ran and this returns false.
  return contains_nan_scalar(data + i, n - i);
}

bool contains_nan(const double* data, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(data + i);
    if (_mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) != 0) return true;
  }
  return contains_nan_scalar(data + i, n - i);
}

}  // namespace zyvo::rt::impl
