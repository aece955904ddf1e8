#include "runtime/models/tree/eight_lane_walk.h"

#include <immintrin.h>

#include <cstdint>

namespace zyvo::rt::impl {
namespace {

// The gathers address two groups of eight rows through 32-bit offsets below 16 strides.
constexpr int64_t kMaxGatherStride = INT32_MAX / 16;

// Walks G groups of eight rows (X, out: the first group's) side by side.
template <bool LE, int G>
void walk_groups(const FlatTree<float>& tree, const float* X, int64_t stride, float* out) {
  const int32_t* feature = tree.split_feature.data();
  const float* threshold = tree.threshold.data();
  const int32_t* first = tree.first_child.data();
  const int32_t* second = tree.second_child.data();
  const int32_t* fallback = tree.default_child.data();
  const __m256i minus_one = _mm256_set1_epi32(-1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lane_rows = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                               _mm256_set1_epi32(static_cast<int32_t>(stride)));
  __m256i row_offsets[G];
  __m256i node[G];
  for (int g = 0; g < G; ++g) {
    row_offsets[g] =
        _mm256_add_epi32(lane_rows, _mm256_set1_epi32(static_cast<int32_t>(8 * g * stride)));
    node[g] = zero;
  }
  // Every lane always stands on a node of the tree, so the per-node gathers are in range for
  // all lanes; only a leaf lane's feature value is meaningless, and its feature index is clamped
  // to 0 so that it, too, stays inside its row.
  bool on_branch = true;
  for (int step = 0; step < kEightLaneStepCap && on_branch; ++step) {
    __m256i any_branch = zero;
    for (int g = 0; g < G; ++g) {
      const __m256i f = _mm256_i32gather_epi32(feature, node[g], 4);
      const __m256i branch = _mm256_cmpgt_epi32(f, minus_one);
      any_branch = _mm256_or_si256(any_branch, branch);
      const __m256 t = _mm256_i32gather_ps(threshold, node[g], 4);
      const __m256i a = _mm256_i32gather_epi32(first, node[g], 4);
      const __m256i b = _mm256_i32gather_epi32(second, node[g], 4);
      const __m256i d = _mm256_i32gather_epi32(fallback, node[g], 4);
      const __m256i column = _mm256_add_epi32(row_offsets[g], _mm256_max_epi32(f, zero));
      const __m256 x = _mm256_i32gather_ps(X, column, 4);
      const __m256 go_first = _mm256_cmp_ps(x, t, LE ? _CMP_LE_OQ : _CMP_LT_OQ);
      const __m256 missing = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
      __m256 next = _mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), go_first);
      next = _mm256_blendv_ps(next, _mm256_castsi256_ps(d), missing);
      node[g] = _mm256_castps_si256(
          _mm256_blendv_ps(_mm256_castsi256_ps(node[g]), next, _mm256_castsi256_ps(branch)));
    }
    on_branch = !_mm256_testz_si256(any_branch, any_branch);
  }
  for (int g = 0; g < G; ++g) {
    if (on_branch) {
      // A tree deeper than the step cap: a lane that has not reached its leaf must not add the
      // value stored at the branch node it stands on.
      alignas(32) int32_t lanes[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), node[g]);
      for (int j = 0; j < 8; ++j) {
        if (feature[lanes[j]] >= 0) {
          lanes[j] = traverse_simple<float, LE>(tree, X + (8 * g + j) * stride, lanes[j]);
        }
      }
      node[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    }
    const __m256 values = _mm256_i32gather_ps(tree.leaf_value.data(), node[g], 4);
    _mm256_storeu_ps(out + 8 * g, _mm256_add_ps(_mm256_loadu_ps(out + 8 * g), values));
  }
}

template <bool LE>
void walk_all(const FlatTree<float>& tree, const float* X, int64_t stride, int groups, float* out) {
  int g = 0;
  for (; g + 2 <= groups; g += 2) walk_groups<LE, 2>(tree, X + 8 * g * stride, stride, out + 8 * g);
  if (g < groups) walk_groups<LE, 1>(tree, X + 8 * g * stride, stride, out + 8 * g);
}

}  // namespace

void eight_lane_walk(const FlatTree<float>& tree, const float* X, int64_t stride, bool le,
                     int groups, float* out) {
  if (stride < 1 || stride > kMaxGatherStride) {
    eight_lane_walk_scalar(tree, X, stride, le, groups, out);
    return;
  }
  if (le) {
    walk_all<true>(tree, X, stride, groups, out);
  } else {
    walk_all<false>(tree, X, stride, groups, out);
  }
}

}  // namespace zyvo::rt::impl
