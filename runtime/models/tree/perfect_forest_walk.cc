#include "runtime/models/tree/perfect_forest_walk.h"

#include <immintrin.h>

#include <cstdint>

#include "runtime/core/cpu_features.h"

namespace zyvo::rt::impl {
namespace {

// Rows walked side by side: kPerfectGroups vectors of lanes, so that the gathers of one vector hide
// the latency of the others'.
constexpr int kPerfectGroups = 8;

// A gather's destination is also its source (the lanes its mask leaves off keep the source's
// value). Given a mask it knows to be all ones, the compiler drops the source and lets the gather
// write whatever register is free, often one the previous group's gather or comparison wrote:
// each gather then waits for that one, and the groups no longer overlap. The empty asm hides the
// mask's value, so that every gather merges into a zeroed register, which waits for nothing.
template <typename V>
inline V hidden_mask(V ones) {
  asm("" : "+x"(ones));
  return ones;
}

// The vector operations of the walk: slot indices and row offsets as int32 lanes, feature values
// and thresholds as lanes of T.
template <FloatOrDouble T>
struct PerfectLanes;

template <>
struct PerfectLanes<float> {
  static constexpr int kWidth = 8;
  using Index = __m256i;
  using Value = __m256;
  static Index set(int32_t v) { return _mm256_set1_epi32(v); }
  static Index add(Index a, Index b) { return _mm256_add_epi32(a, b); }
  static Index clear_sign(Index a) { return _mm256_and_si256(a, set(INT32_MAX)); }
  static Index lane_rows(int32_t stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), set(stride));
  }
  static Index gather(const int32_t* base, Index i) {
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, i, hidden_mask(set(-1)), 4);
  }
  static Value gather(const float* base, Index i) {
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, i,
                                    hidden_mask(_mm256_castsi256_ps(set(-1))), 4);
  }
  static Value broadcast(float v) { return _mm256_set1_ps(v); }
  // The entry of a level of at most kLookupSlots slots at each lane's position, permuted from the
  // level's slots in registers instead of gathered (the slots after the level's are read, not
  // used).
  static constexpr int32_t kLookupSlots = 16;
  static Index lookup(const int32_t* level, int32_t slots, Index position) {
    const Index low = _mm256_permutevar8x32_epi32(load(level), position);
    if (slots <= 8) return low;
    const Index high = _mm256_permutevar8x32_epi32(load(level + 8), position);
    return _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi32(position, set(7)));
  }
  static Value lookup(const float* level, int32_t slots, Index position) {
    const Value low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(level), position);
    if (slots <= 8) return low;
    const Value high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(level + 8), position);
    return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_cmpgt_epi32(position, set(7))));
  }
  static Index load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  // -1 in the lanes that take the first child: the condition holds, or x is NaN and the sign bit
  // of the slot's feature sends missing values first; 0 elsewhere.
  template <bool LE>
  static Index first_child(Value x, Value t, Index feature) {
    const __m256 holds = _mm256_cmp_ps(x, t, LE ? _CMP_LE_OQ : _CMP_LT_OQ);
    const __m256 missing = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256i missing_first =
        _mm256_srai_epi32(_mm256_and_si256(_mm256_castps_si256(missing), feature), 31);
    return _mm256_or_si256(_mm256_castps_si256(holds), missing_first);
  }
  static void store(float* p, Value v) { _mm256_storeu_ps(p, v); }
  static void add_to(float* p, Value v) {
    _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), v));
  }
};

template <>
struct PerfectLanes<double> {
  static constexpr int kWidth = 4;
  using Index = __m128i;
  using Value = __m256d;
  static Index set(int32_t v) { return _mm_set1_epi32(v); }
  static Index add(Index a, Index b) { return _mm_add_epi32(a, b); }
  static Index clear_sign(Index a) { return _mm_and_si128(a, set(INT32_MAX)); }
  static Index lane_rows(int32_t stride) {
    return _mm_mullo_epi32(_mm_setr_epi32(0, 1, 2, 3), set(stride));
  }
  static Index gather(const int32_t* base, Index i) {
    return _mm_mask_i32gather_epi32(_mm_setzero_si128(), base, i, hidden_mask(set(-1)), 4);
  }
  static Value gather(const double* base, Index i) {
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, i,
                                    hidden_mask(_mm256_castsi256_pd(_mm256_set1_epi64x(-1))), 8);
  }
  static Value broadcast(double v) { return _mm256_set1_pd(v); }
  // As for float, from levels of at most four slots.
  static constexpr int32_t kLookupSlots = 4;
  static Index lookup(const int32_t* level, int32_t, Index position) {
    const __m128 slots = _mm_loadu_ps(reinterpret_cast<const float*>(level));
    return _mm_castps_si128(_mm_permutevar_ps(slots, position));
  }
  static Value lookup(const double* level, int32_t, Index position) {
    // Lane i takes the two 32-bit halves 2p and 2p + 1 of the level's slot p.
    const __m256i twice = _mm256_slli_epi64(_mm256_cvtepu32_epi64(position), 1);
    const __m256i halves = _mm256_or_si256(
        twice, _mm256_slli_epi64(_mm256_add_epi64(twice, _mm256_set1_epi64x(1)), 32));
    return _mm256_castps_pd(
        _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(level)), halves));
  }
  // The four 64-bit masks as four 32-bit masks.
  static Index narrow(__m256d mask) {
    const __m128 low = _mm_castpd_ps(_mm256_castpd256_pd128(mask));
    const __m128 high = _mm_castpd_ps(_mm256_extractf128_pd(mask, 1));
    return _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
  }
  template <bool LE>
  static Index first_child(Value x, Value t, Index feature) {
    const Index holds = narrow(_mm256_cmp_pd(x, t, LE ? _CMP_LE_OQ : _CMP_LT_OQ));
    const Index missing = narrow(_mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    return _mm_or_si128(holds, _mm_srai_epi32(_mm_and_si128(missing, feature), 31));
  }
  static void store(double* p, Value v) { _mm256_storeu_pd(p, v); }
  static void add_to(double* p, Value v) {
    _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), v));
  }
};

// The gathers address the rows of a vector through 32-bit offsets below kWidth strides.
template <FloatOrDouble T>
constexpr int64_t kMaxPerfectGatherStride = INT32_MAX / PerfectLanes<T>::kWidth;

// G vectors of rows (X, cells: the first row's) through a tree of depth 1 or more. Every lane
// takes exactly `depth` steps, so no lane waits for another and none needs a leaf test. A lane's
// place is its position p within its level (level l holds slots 2^l - 1 onwards); the next level's
// is 2p for the first child, 2p + 1 for the second, and the leaf's at the last level.
template <FloatOrDouble T, bool LE, int G>
void walk_perfect_groups(const PerfectForest<T>& forest, const PerfectTree& tree, const T* X,
                         int64_t stride, T* cells, int64_t row_step) {
  using L = PerfectLanes<T>;
  using Index = typename L::Index;
  constexpr int W = L::kWidth;
  const int32_t* feature = forest.feature.data() + tree.first_branch;
  const T* threshold = forest.threshold.data() + tree.first_branch;
  const Index lane_rows = L::lane_rows(static_cast<int32_t>(stride));
  const Index one = L::set(1);
  Index position[G];
  // The root is every row's first slot: its feature and threshold are broadcast, not gathered.
  {
    const Index column = L::add(lane_rows, L::set(feature[0] & INT32_MAX));
    const auto t = L::broadcast(threshold[0]);
    const Index f = L::set(feature[0]);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const auto x = L::gather(X + g * W * stride, column);
      position[g] = L::add(one, L::template first_child<LE>(x, t, f));
    }
  }
  int32_t level = 1;
  // The small levels' slots come from registers.
  for (; level < tree.depth && (int32_t{1} << level) <= L::kLookupSlots; ++level) {
    const int32_t slots = int32_t{1} << level;
    const int32_t* level_feature = feature + slots - 1;
    const T* level_threshold = threshold + slots - 1;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const Index f = L::lookup(level_feature, slots, position[g]);
      const auto t = L::lookup(level_threshold, slots, position[g]);
      const auto x = L::gather(X + g * W * stride, L::add(lane_rows, L::clear_sign(f)));
      // 2p + 1 for the second child, 2p for the first (the mask is -1 there).
      position[g] = L::add(L::add(L::add(position[g], position[g]), one),
                           L::template first_child<LE>(x, t, f));
    }
  }
  for (; level < tree.depth; ++level) {
    const int32_t* level_feature = feature + (int32_t{1} << level) - 1;
    const T* level_threshold = threshold + (int32_t{1} << level) - 1;
    // Unrolled, so that the positions stay in registers and the groups' gathers overlap.
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const Index f = L::gather(level_feature, position[g]);
      const auto t = L::gather(level_threshold, position[g]);
      const auto x = L::gather(X + g * W * stride, L::add(lane_rows, L::clear_sign(f)));
      position[g] = L::add(L::add(L::add(position[g], position[g]), one),
                           L::template first_child<LE>(x, t, f));
    }
  }
  const T* value = forest.leaf_value.data() + tree.first_leaf;
  for (int g = 0; g < G; ++g) {
    const auto v = L::gather(value, position[g]);
    if (row_step == 1) {
      L::add_to(cells + g * W, v);
    } else {
      alignas(32) T lanes[W];
      L::store(lanes, v);
      for (int j = 0; j < W; ++j) cells[(g * W + j) * row_step] += lanes[j];
    }
  }
}

// The vectors that remain after the full sets of kPerfectGroups, walked side by side.
template <FloatOrDouble T, bool LE, int G = kPerfectGroups - 1>
void walk_remaining_perfect_groups(int groups, const PerfectForest<T>& forest,
                                   const PerfectTree& tree, const T* X, int64_t stride, T* cells,
                                   int64_t row_step) {
  if constexpr (G > 0) {
    if (groups == G) {
      walk_perfect_groups<T, LE, G>(forest, tree, X, stride, cells, row_step);
    } else {
      walk_remaining_perfect_groups<T, LE, G - 1>(groups, forest, tree, X, stride, cells, row_step);
    }
  }
}

template <FloatOrDouble T, bool LE>
void walk_perfect_tree(const PerfectForest<T>& forest, const PerfectTree& tree, const T* X,
                       int64_t stride, int n, T* cells, int64_t row_step) {
  constexpr int W = PerfectLanes<T>::kWidth;
  int r = 0;
  for (; r + kPerfectGroups * W <= n; r += kPerfectGroups * W) {
    walk_perfect_groups<T, LE, kPerfectGroups>(forest, tree, X + r * stride, stride,
                                               cells + r * row_step, row_step);
  }
  const int groups = (n - r) / W;
  walk_remaining_perfect_groups<T, LE>(groups, forest, tree, X + r * stride, stride,
                                       cells + r * row_step, row_step);
  const T* value = forest.leaf_value.data() + tree.first_leaf;
  for (r += groups * W; r < n; ++r) {
    cells[r * row_step] += value[perfect_leaf<T, LE>(forest, tree, X + r * stride)];
  }
}

}  // namespace

template <FloatOrDouble T>
void perfect_tree_walk_avx2(const PerfectForest<T>& forest, int t, const T* X, int64_t stride,
                            int n, T* cells, int64_t row_step) {
  const PerfectTree& tree = forest.trees[t];
  if (perfect_walk_without_vectors(forest, t, X, stride, n, cells, row_step,
                                   kMaxPerfectGatherStride<T>)) {
    return;
  }
  if (forest.le_only) {
    walk_perfect_tree<T, true>(forest, tree, X, stride, n, cells, row_step);
  } else {
    walk_perfect_tree<T, false>(forest, tree, X, stride, n, cells, row_step);
  }
}

template <FloatOrDouble T>
void perfect_tree_walk(const PerfectForest<T>& forest, int t, const T* X, int64_t stride, int n,
                       T* cells, int64_t row_step) {
  static const bool wide = cpu_has_avx512();
  if (wide) {
    perfect_tree_walk_avx512(forest, t, X, stride, n, cells, row_step);
  } else {
    perfect_tree_walk_avx2(forest, t, X, stride, n, cells, row_step);
  }
}

#define ZYVO_PERFECT_TREE_WALKS(T)                                                              \
  template void perfect_tree_walk<T>(const PerfectForest<T>&, int, const T*, int64_t, int, T*,  \
                                     int64_t);                                                  \
  template void perfect_tree_walk_avx2<T>(const PerfectForest<T>&, int, const T*, int64_t, int, \
                                          T*, int64_t);
ZYVO_PERFECT_TREE_WALKS(float)
ZYVO_PERFECT_TREE_WALKS(double)
#undef ZYVO_PERFECT_TREE_WALKS

}  // namespace zyvo::rt::impl
