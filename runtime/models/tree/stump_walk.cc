/*
 * Adds the contribution of a one-split tree to each row's accumulator without walking nodes. Both
 * specializations read the threshold and three leaf values once, then choose per row by comparison
 * masks. The stride decides how a row's feature is fetched: contiguous loads for 1, gathers for
 * larger strides, scalar reads otherwise. One row counter runs through the vector and scalar
 * loops, so each row gets exactly one addition.
 */
#include "runtime/models/tree/stump_walk.h"

#include <immintrin.h>

#include <cstdint>

namespace zyvo::rt::impl {
namespace {

// Gathers address eight rows through 32-bit offsets of up to 7 strides.
constexpr int64_t kMaxGatherStride = INT32_MAX / 8;

}  // namespace

template <>
void traverse_batch_stump<float>(const FlatTree<float>& tree, const float* X, int rows, int stride,
                                 float* acc) {
  const int32_t f = tree.split_feature[0];
  const float v = tree.threshold[0];
  // Child entries are node indices, and leaf_value is indexed by node. This lookup is meaningful
  // only because is_batch_stump requires all three children to be leaves of width one.
  const float a = tree.leaf_value[tree.first_child[0]];
  const float b = tree.leaf_value[tree.second_child[0]];
  const float d = tree.leaf_value[tree.default_child[0]];
  // Widened so that r * s is computed in 64 bits; in int it could overflow on a large batch.
  const int64_t s = stride;
  const __m256 v8 = _mm256_set1_ps(v), a8 = _mm256_set1_ps(a), b8 = _mm256_set1_ps(b),
               d8 = _mm256_set1_ps(d);
  const __m128 v4 = _mm_set1_ps(v), a4 = _mm_set1_ps(a), b4 = _mm_set1_ps(b), d4 = _mm_set1_ps(d);
  // The ordered compare is false for NaN, so such a lane first gets b8; the outer blend must come
  // last to replace it with d8. With v = 0.5, lanes 0.2, 0.5 and NaN yield a, b and d.
  auto pick8 = [&](__m256 x) {
    const __m256 first = _mm256_cmp_ps(x, v8, _CMP_LT_OQ);
    const __m256 missing = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    return _mm256_blendv_ps(_mm256_blendv_ps(b8, a8, first), d8, missing);
  };
  auto pick4 = [&](__m128 x) {
    const __m128 first = _mm_cmp_ps(x, v4, _CMP_LT_OQ);
    const __m128 missing = _mm_cmp_ps(x, x, _CMP_UNORD_Q);
    return _mm_blendv_ps(_mm_blendv_ps(b4, a4, first), d4, missing);
  };
  int r = 0;
  if (s == 1) {
    const float* column = X + f;
    for (; r + 8 <= rows; r += 8) {
      _mm256_storeu_ps(acc + r,
                       _mm256_add_ps(_mm256_loadu_ps(acc + r), pick8(_mm256_loadu_ps(column + r))));
    }
    // At most seven rows remain here, so one step of four suffices: 15 rows split into 8, 4 and 3
    // scalar.
    if (r + 4 <= rows) {
      _mm_storeu_ps(acc + r, _mm_add_ps(_mm_loadu_ps(acc + r), pick4(_mm_loadu_ps(column + r))));
      r += 4;
    }
  } else if (s > 1 && s <= kMaxGatherStride) {
    // Offsets count elements, not bytes; the gather's scale of 4 converts them. With stride 10
    // they are 0, 10, ..., 70.
    const __m256i offsets8 =
        _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
    const __m128i offsets4 = _mm256_castsi256_si128(offsets8);
    for (; r + 8 <= rows; r += 8) {
      const __m256 x = _mm256_i32gather_ps(X + r * s + f, offsets8, 4);
      _mm256_storeu_ps(acc + r, _mm256_add_ps(_mm256_loadu_ps(acc + r), pick8(x)));
    }
    if (r + 4 <= rows) {
      const __m128 x = _mm_i32gather_ps(X + r * s + f, offsets4, 4);
      _mm_storeu_ps(acc + r, _mm_add_ps(_mm_loadu_ps(acc + r), pick4(x)));
      r += 4;
    }
  }
  // Takes the leftover rows, or all of them when the stride fits neither vector path.
  for (; r < rows; ++r) {
    const float x = X[r * s + f];
    acc[r] += x < v ? a : (x != x ? d : b);
  }
}

template <>
void traverse_batch_stump<double>(const FlatTree<double>& tree, const double* X, int rows,
                                  int stride, double* acc) {
  const int32_t f = tree.split_feature[0];
  const double v = tree.threshold[0];
  const double a = tree.leaf_value[tree.first_child[0]];
  const double b = tree.leaf_value[tree.second_child[0]];
  const double d = tree.leaf_value[tree.default_child[0]];
  const int64_t s = stride;
  const __m256d v4 = _mm256_set1_pd(v), a4 = _mm256_set1_pd(a), b4 = _mm256_set1_pd(b),
                d4 = _mm256_set1_pd(d);
  auto pick4 = [&](__m256d x) {
    const __m256d first = _mm256_cmp_pd(x, v4, _CMP_LT_OQ);
    const __m256d missing = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
    return _mm256_blendv_pd(_mm256_blendv_pd(b4, a4, first), d4, missing);
  };
  int r = 0;
  if (s == 1) {
    const double* column = X + f;
    for (; r + 4 <= rows; r += 4) {
      _mm256_storeu_pd(acc + r,
                       _mm256_add_pd(_mm256_loadu_pd(acc + r), pick4(_mm256_loadu_pd(column + r))));
    }
  } else if (s > 1 && s <= kMaxGatherStride) {
    const __m128i offsets4 = _mm_mullo_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(stride));
    // A gather lane is loaded when its mask's sign bit is set, so all ones loads all four and no
    // zero from the source survives.
    const __m256d all_lanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (; r + 4 <= rows; r += 4) {
      // The masked form with a zero source: the plain gather trips a false GCC 12 warning.
      const __m256d x =
          _mm256_mask_i32gather_pd(_mm256_setzero_pd(), X + r * s + f, offsets4, all_lanes, 8);
      _mm256_storeu_pd(acc + r, _mm256_add_pd(_mm256_loadu_pd(acc + r), pick4(x)));
    }
  }
  for (; r < rows; ++r) {
    const double x = X[r * s + f];
    acc[r] += x < v ? a : (x != x ? d : b);
  }
}

}  // namespace zyvo::rt::impl
