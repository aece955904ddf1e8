// The nearest of K centers from a row's distances, eight float (four double) distances per AVX2
// step: a running minimum and its index in every lane, then the lanes' smallest distance and the
// smallest index that holds it. Its scalar twin in zyvo::rt::impl::reference is the plain scan it
// equals. Inline and stateless; safe from any thread.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {
namespace nearest_center_detail {

// The smallest value of v's lanes and the smallest index among the lanes that hold it.
inline void reduce(__m256 v, __m256i index, float* best, int* label) {
  __m256 m = _mm256_min_ps(v, _mm256_permute2f128_ps(v, v, 1));
  m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m256i holds = _mm256_castps_si256(_mm256_cmp_ps(v, m, _CMP_EQ_OQ));
  __m256i i = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MAX), index, holds);
  i = _mm256_min_epi32(i, _mm256_permute2x128_si256(i, i, 1));
  i = _mm256_min_epi32(i, _mm256_shuffle_epi32(i, _MM_SHUFFLE(1, 0, 3, 2)));
  i = _mm256_min_epi32(i, _mm256_shuffle_epi32(i, _MM_SHUFFLE(2, 3, 0, 1)));
  *best = _mm256_cvtss_f32(m);
  *label = _mm256_cvtsi256_si32(i);
}

// The same over the eight lanes of two registers of four doubles, their indices held as doubles
// (exact below 2^53).
inline void reduce(__m256d v0, __m256d index0, __m256d v1, __m256d index1, double* best,
                   int* label) {
  __m256d m = _mm256_min_pd(v0, v1);
  m = _mm256_min_pd(m, _mm256_permute2f128_pd(m, m, 1));
  m = _mm256_min_pd(m, _mm256_shuffle_pd(m, m, 0b0101));
  const __m256d none = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  __m256d i = _mm256_min_pd(_mm256_blendv_pd(none, index0, _mm256_cmp_pd(v0, m, _CMP_EQ_OQ)),
                            _mm256_blendv_pd(none, index1, _mm256_cmp_pd(v1, m, _CMP_EQ_OQ)));
  i = _mm256_min_pd(i, _mm256_permute2f128_pd(i, i, 1));
  i = _mm256_min_pd(i, _mm256_shuffle_pd(i, i, 0b0101));
  *best = _mm256_cvtsd_f64(m);
  *label = static_cast<int>(_mm256_cvtsd_f64(i));
}

// Running minima and their indices over d[0, end), end a multiple of eight.
inline void scan(const float* d, int end, float* best, int* label) {
  __m256 low = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256i at = _mm256_setzero_si256();
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i step = _mm256_set1_epi32(8);
  for (int k = 0; k < end; k += 8, index = _mm256_add_epi32(index, step)) {
    const __m256 v = _mm256_loadu_ps(d + k);
    const __m256 smaller = _mm256_cmp_ps(v, low, _CMP_LT_OQ);
    low = _mm256_blendv_ps(low, v, smaller);
    at = _mm256_blendv_epi8(at, index, _mm256_castps_si256(smaller));
  }
  reduce(low, at, best, label);
}

inline void scan(const double* d, int end, double* best, int* label) {
  // Multiples of eight: two registers of four, lane l of the second taking index 4 + l.
  __m256d low0 = _mm256_set1_pd(std::numeric_limits<double>::infinity()), low1 = low0;
  __m256d at0 = _mm256_setzero_pd(), at1 = at0;
  __m256d index = _mm256_setr_pd(0, 1, 2, 3);
  const __m256d four = _mm256_set1_pd(4), eight = _mm256_set1_pd(8);
  for (int k = 0; k < end; k += 8, index = _mm256_add_pd(index, eight)) {
    const __m256d v0 = _mm256_loadu_pd(d + k), v1 = _mm256_loadu_pd(d + k + 4);
    const __m256d smaller0 = _mm256_cmp_pd(v0, low0, _CMP_LT_OQ);
    const __m256d smaller1 = _mm256_cmp_pd(v1, low1, _CMP_LT_OQ);
    low0 = _mm256_blendv_pd(low0, v0, smaller0);
    low1 = _mm256_blendv_pd(low1, v1, smaller1);
    at0 = _mm256_blendv_pd(at0, index, smaller0);
    at1 = _mm256_blendv_pd(at1, _mm256_add_pd(index, four), smaller1);
  }
  reduce(low0, at0, low1, at1, best, label);
}

}  // namespace nearest_center_detail

// The index of the smallest of d[0, K): the first of equal ones (-0 and +0 are equal), never a
// NaN, and 0 when no value is below +infinity.
template <FloatOrDouble T>
inline int nearest_center(const T* d, int K) {
  const int vector_end = K - K % 8;
  T best = std::numeric_limits<T>::infinity();
  int label = 0;
  if (vector_end > 0) nearest_center_detail::scan(d, vector_end, &best, &label);
  for (int k = vector_end; k < K; ++k) {
    if (d[k] < best) {
      best = d[k];
      label = k;
    }
  }
  return label;
}

namespace reference {

template <FloatOrDouble T>
int nearest_center(const T* d, int K) {
  T best = std::numeric_limits<T>::infinity();
  int label = 0;
  for (int k = 0; k < K; ++k) {
    // Strictly smaller: ties keep the first center and NaN is never chosen.
    if (d[k] < best) {
      best = d[k];
      label = k;
    }
  }
  return label;
}

}  // namespace reference
}  // namespace zyvo::rt::impl
