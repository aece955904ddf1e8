// The perfect-forest walk with 512-bit vectors: sixteen float or eight double rows per vector, the
// slots of the levels up to 128 (float) or 64 (double) slots permuted from registers, the deeper
// levels gathered, and the rows after the last whole vector walked in one masked vector. Compiled
// for AVX-512 F and VL by each function's target attribute; runs only where cpu_has_avx512()
// holds. Each row reaches the leaf the other walks reach, so the sums are theirs bit for bit.
#include <immintrin.h>

#include <cstdint>

#include "runtime/models/tree/perfect_forest_walk.h"

#define ZYVO_AVX512 __attribute__((target("avx512f,avx512vl")))

namespace zyvo::rt::impl {
namespace {

// Vectors walked side by side, so that one vector's gathers overlap the others'.
constexpr int kWideGroups = 4;

template <FloatOrDouble T>
struct WideLanes;

template <>
struct WideLanes<float> {
  static constexpr int kWidth = 16;
  static constexpr int32_t kLookupSlots = 8 * kWidth;
  using Index = __m512i;
  using Value = __m512;
  using Mask = __mmask16;
  static constexpr Mask kAll = 0xffff;
  ZYVO_AVX512 static Index set(int32_t v) { return _mm512_set1_epi32(v); }
  ZYVO_AVX512 static Index add(Index a, Index b) { return _mm512_add_epi32(a, b); }
  ZYVO_AVX512 static Index clear_sign(Index a) { return _mm512_and_si512(a, set(INT32_MAX)); }
  ZYVO_AVX512 static Index lane_rows(int32_t stride) {
    return _mm512_mullo_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), set(stride));
  }
  ZYVO_AVX512 static Index gather(const int32_t* base, Index i, Mask m) {
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, i, base, 4);
  }
  ZYVO_AVX512 static Value gather(const float* base, Index i, Mask m) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, i, base, 4);
  }
  ZYVO_AVX512 static Value broadcast(float v) { return _mm512_set1_ps(v); }
  ZYVO_AVX512 static Index load(const int32_t* p) { return _mm512_loadu_si512(p); }
  ZYVO_AVX512 static Value load(const float* p) { return _mm512_loadu_ps(p); }
  ZYVO_AVX512 static Index permute(Index table, Index i) {
    return _mm512_maskz_permutexvar_epi32(kAll, i, table);
  }
  ZYVO_AVX512 static Value permute(Value table, Index i) {
    return _mm512_maskz_permutexvar_ps(kAll, i, table);
  }
  ZYVO_AVX512 static Index permute(Index low, Index i, Index high) {
    return _mm512_permutex2var_epi32(low, i, high);
  }
  ZYVO_AVX512 static Value permute(Value low, Index i, Value high) {
    return _mm512_permutex2var_ps(low, i, high);
  }
  ZYVO_AVX512 static Index blend(Mask m, Index a, Index b) {
    return _mm512_mask_blend_epi32(m, a, b);
  }
  ZYVO_AVX512 static Value blend(Mask m, Value a, Value b) { return _mm512_mask_blend_ps(m, a, b); }
  ZYVO_AVX512 static Mask has_bit(Index i, int32_t bit) {
    return _mm512_test_epi32_mask(i, set(bit));
  }
  template <bool LE>
  ZYVO_AVX512 static Mask first_child(Value x, Value t, Index feature) {
    const Mask holds = _mm512_cmp_ps_mask(x, t, LE ? _CMP_LE_OQ : _CMP_LT_OQ);
    const Mask missing = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    return holds | (missing & _mm512_cmplt_epi32_mask(feature, _mm512_setzero_si512()));
  }
  // 2p + 1, less one in the lanes that take the first child.
  ZYVO_AVX512 static Index next(Index p, Mask first) {
    const Index second = _mm512_add_epi32(_mm512_add_epi32(p, p), set(1));
    return _mm512_mask_sub_epi32(second, first, second, set(1));
  }
  ZYVO_AVX512 static void add_to(float* p, Value v, Mask m) {
    _mm512_mask_storeu_ps(p, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, p), v));
  }
  ZYVO_AVX512 static void store(float* p, Value v) { _mm512_storeu_ps(p, v); }
  static Mask first_lanes(int n) { return static_cast<Mask>((uint32_t{1} << n) - 1); }
};

template <>
struct WideLanes<double> {
  static constexpr int kWidth = 8;
  static constexpr int32_t kLookupSlots = 8 * kWidth;
  using Index = __m256i;
  using Value = __m512d;
  using Mask = __mmask8;
  static constexpr Mask kAll = 0xff;
  ZYVO_AVX512 static Index set(int32_t v) { return _mm256_set1_epi32(v); }
  ZYVO_AVX512 static Index add(Index a, Index b) { return _mm256_add_epi32(a, b); }
  ZYVO_AVX512 static Index clear_sign(Index a) { return _mm256_and_si256(a, set(INT32_MAX)); }
  ZYVO_AVX512 static Index lane_rows(int32_t stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), set(stride));
  }
  ZYVO_AVX512 static Index gather(const int32_t* base, Index i, Mask m) {
    return _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), m, i, base, 4);
  }
  ZYVO_AVX512 static Value gather(const double* base, Index i, Mask m) {
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), m, i, base, 8);
  }
  ZYVO_AVX512 static Value broadcast(double v) { return _mm512_set1_pd(v); }
  ZYVO_AVX512 static Index load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  ZYVO_AVX512 static Value load(const double* p) { return _mm512_loadu_pd(p); }
  // The eight positions as 64-bit indices (the zero-masked forms: the plain ones trip GCC 12's
  // uninitialised-value warning on their undefined source).
  ZYVO_AVX512 static __m512i wide_index(Index i) { return _mm512_maskz_cvtepi32_epi64(kAll, i); }
  ZYVO_AVX512 static Index permute(Index table, Index i) {
    return _mm256_maskz_permutexvar_epi32(kAll, i, table);
  }
  ZYVO_AVX512 static Value permute(Value table, Index i) {
    return _mm512_maskz_permutexvar_pd(kAll, wide_index(i), table);
  }
  ZYVO_AVX512 static Index permute(Index low, Index i, Index high) {
    return _mm256_permutex2var_epi32(low, i, high);
  }
  ZYVO_AVX512 static Value permute(Value low, Index i, Value high) {
    return _mm512_permutex2var_pd(low, wide_index(i), high);
  }
  ZYVO_AVX512 static Index blend(Mask m, Index a, Index b) {
    return _mm256_mask_blend_epi32(m, a, b);
  }
  ZYVO_AVX512 static Value blend(Mask m, Value a, Value b) { return _mm512_mask_blend_pd(m, a, b); }
  ZYVO_AVX512 static Mask has_bit(Index i, int32_t bit) {
    return _mm256_test_epi32_mask(i, set(bit));
  }
  template <bool LE>
  ZYVO_AVX512 static Mask first_child(Value x, Value t, Index feature) {
    const Mask holds = _mm512_cmp_pd_mask(x, t, LE ? _CMP_LE_OQ : _CMP_LT_OQ);
    const Mask missing = _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
    return holds | (missing & _mm256_cmplt_epi32_mask(feature, _mm256_setzero_si256()));
  }
  ZYVO_AVX512 static Index next(Index p, Mask first) {
    const Index second = _mm256_add_epi32(_mm256_add_epi32(p, p), set(1));
    return _mm256_mask_sub_epi32(second, first, second, set(1));
  }
  ZYVO_AVX512 static void add_to(double* p, Value v, Mask m) {
    _mm512_mask_storeu_pd(p, m, _mm512_add_pd(_mm512_maskz_loadu_pd(m, p), v));
  }
  ZYVO_AVX512 static void store(double* p, Value v) { _mm512_storeu_pd(p, v); }
  static Mask first_lanes(int n) { return static_cast<Mask>((uint32_t{1} << n) - 1); }
};

// The entries at positions p of the 2W slots from `slots`, permuted from two registers.
template <typename L, typename E>
ZYVO_AVX512 auto lookup_pair(const E* slots, typename L::Index p) {
  return L::permute(L::load(slots), p, L::load(slots + L::kWidth));
}

// The entry of a level of `slots` slots (at most kLookupSlots) at each lane's position p, from
// the level's slots loaded whole (the ones after the level's are read, not used): one register
// permuted for up to W slots, pairs of registers for more, the pairs' results blended by the bits
// of p above them.
template <typename L, typename E>
ZYVO_AVX512 auto lookup(const E* level, int32_t slots, typename L::Index p) {
  constexpr int W = L::kWidth;
  if (slots <= W) return L::permute(L::load(level), p);
  auto low = lookup_pair<L>(level, p);
  if (slots <= 2 * W) return low;
  const typename L::Mask upper_pair = L::has_bit(p, 2 * W);
  low = L::blend(upper_pair, low, lookup_pair<L>(level + 2 * W, p));
  if (slots <= 4 * W) return low;
  const auto high =
      L::blend(upper_pair, lookup_pair<L>(level + 4 * W, p), lookup_pair<L>(level + 6 * W, p));
  return L::blend(L::has_bit(p, 4 * W), low, high);
}

// G vectors of rows (X, cells: the first row's) through a tree of depth 1 or more, the last
// vector's lanes limited to `last`. Positions within levels as in the 256-bit walk.
template <FloatOrDouble T, bool LE, int G>
ZYVO_AVX512 void walk_wide_groups(const PerfectForest<T>& forest, const PerfectTree& tree,
                                  const T* X, int64_t stride, T* cells, int64_t row_step,
                                  typename WideLanes<T>::Mask last) {
  using L = WideLanes<T>;
  using Index = typename L::Index;
  using Mask = typename L::Mask;
  constexpr int W = L::kWidth;
  const int32_t* feature = forest.feature.data() + tree.first_branch;
  const T* threshold = forest.threshold.data() + tree.first_branch;
  const Index lane_rows = L::lane_rows(static_cast<int32_t>(stride));
  Mask lanes[G];
  for (int g = 0; g < G; ++g) lanes[g] = g == G - 1 ? last : L::kAll;
  Index position[G];
  {
    const Index column = L::add(lane_rows, L::set(feature[0] & INT32_MAX));
    const auto t = L::broadcast(threshold[0]);
    const Index f = L::set(feature[0]);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const auto x = L::gather(X + g * W * stride, column, lanes[g]);
      position[g] = L::next(L::set(0), L::template first_child<LE>(x, t, f));
    }
  }
  int32_t level = 1;
  for (; level < tree.depth && (int32_t{1} << level) <= L::kLookupSlots; ++level) {
    const int32_t slots = int32_t{1} << level;
    const int32_t* level_feature = feature + slots - 1;
    const T* level_threshold = threshold + slots - 1;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const Index f = lookup<L>(level_feature, slots, position[g]);
      const auto t = lookup<L>(level_threshold, slots, position[g]);
      const auto x = L::gather(X + g * W * stride, L::add(lane_rows, L::clear_sign(f)), lanes[g]);
      position[g] = L::next(position[g], L::template first_child<LE>(x, t, f));
    }
  }
  for (; level < tree.depth; ++level) {
    const int32_t* level_feature = feature + (int32_t{1} << level) - 1;
    const T* level_threshold = threshold + (int32_t{1} << level) - 1;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const Index f = L::gather(level_feature, position[g], L::kAll);
      const auto t = L::gather(level_threshold, position[g], L::kAll);
      const auto x = L::gather(X + g * W * stride, L::add(lane_rows, L::clear_sign(f)), lanes[g]);
      position[g] = L::next(position[g], L::template first_child<LE>(x, t, f));
    }
  }
  const T* value = forest.leaf_value.data() + tree.first_leaf;
  for (int g = 0; g < G; ++g) {
    const auto v = L::gather(value, position[g], L::kAll);
    if (row_step == 1) {
      L::add_to(cells + g * W, v, lanes[g]);
    } else {
      alignas(64) T values[W];
      L::store(values, v);
      for (int j = 0; j < W; ++j) {
        if ((lanes[g] >> j) & 1) cells[(g * W + j) * row_step] += values[j];
      }
    }
  }
}

// The last `groups` vectors (1 to kWideGroups - 1 of them) side by side.
template <FloatOrDouble T, bool LE, int G = kWideGroups - 1>
ZYVO_AVX512 void walk_last_wide_groups(int groups, const PerfectForest<T>& forest,
                                       const PerfectTree& tree, const T* X, int64_t stride,
                                       T* cells, int64_t row_step,
                                       typename WideLanes<T>::Mask last) {
  if constexpr (G > 0) {
    if (groups == G) {
      walk_wide_groups<T, LE, G>(forest, tree, X, stride, cells, row_step, last);
    } else {
      walk_last_wide_groups<T, LE, G - 1>(groups, forest, tree, X, stride, cells, row_step, last);
    }
  }
}

template <FloatOrDouble T, bool LE>
ZYVO_AVX512 void walk_wide_tree(const PerfectForest<T>& forest, const PerfectTree& tree, const T* X,
                                int64_t stride, int n, T* cells, int64_t row_step) {
  using L = WideLanes<T>;
  constexpr int W = L::kWidth;
  int r = 0;
  for (; r + kWideGroups * W <= n; r += kWideGroups * W) {
    walk_wide_groups<T, LE, kWideGroups>(forest, tree, X + r * stride, stride, cells + r * row_step,
                                         row_step, L::kAll);
  }
  if (r == n) return;
  // The rest in 1 to kWideGroups vectors, the last one partly filled.
  const int rest = n - r;
  const int groups = (rest + W - 1) / W;
  const int tail = rest - (groups - 1) * W;
  const typename L::Mask last = tail == W ? L::kAll : L::first_lanes(tail);
  if (groups == kWideGroups) {
    walk_wide_groups<T, LE, kWideGroups>(forest, tree, X + r * stride, stride, cells + r * row_step,
                                         row_step, last);
  } else {
    walk_last_wide_groups<T, LE>(groups, forest, tree, X + r * stride, stride, cells + r * row_step,
                                 row_step, last);
  }
}

}  // namespace

template <FloatOrDouble T>
ZYVO_AVX512 void perfect_tree_walk_avx512(const PerfectForest<T>& forest, int t, const T* X,
                                          int64_t stride, int n, T* cells, int64_t row_step) {
  const PerfectTree& tree = forest.trees[t];
  if (perfect_walk_without_vectors(forest, t, X, stride, n, cells, row_step,
                                   INT32_MAX / WideLanes<T>::kWidth)) {
    return;
  }
  if (forest.le_only) {
    walk_wide_tree<T, true>(forest, tree, X, stride, n, cells, row_step);
  } else {
    walk_wide_tree<T, false>(forest, tree, X, stride, n, cells, row_step);
  }
}

template void perfect_tree_walk_avx512<float>(const PerfectForest<float>&, int, const float*,
                                              int64_t, int, float*, int64_t);
template void perfect_tree_walk_avx512<double>(const PerfectForest<double>&, int, const double*,
                                               int64_t, int, double*, int64_t);

}  // namespace zyvo::rt::impl

#undef ZYVO_AVX512
