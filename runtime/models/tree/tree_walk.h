// Split evaluation and the single-row tree walks: one row through one tree, and one row through
// the flattened forest eight trees at a time. Used by the prediction driver, the batched and the
// blocked walks. They only read the model and the row: safe on any number of threads at once.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/models/tree/complex_predicate.h"
#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

class ValueStore;

// The category code of a feature value: truncated toward zero; NaN and values outside the
// 32-bit range give INT32_MIN.
template <FloatOrDouble T>
inline int32_t category_code(T x) {
  if (x >= T(-2147483648.0) && x < T(2147483648.0)) return static_cast<int32_t>(x);
  return INT32_MIN;
}

// Whether the condition of `node` holds for the value x (NaN included: NOT_EQUAL, IS_MISSING and
// NOT_IN_SET hold for it, every other comparison fails, IN_SET matches only INT32_MIN).
template <FloatOrDouble T>
inline bool eval_split(const FlatTree<T>& tree, int node, T x) {
  const T v = tree.threshold[node];
  switch (tree.split_op[node]) {
    case SplitOp::LESS_THAN:
      return x < v;
    case SplitOp::LESS_OR_EQUAL:
      return x <= v;
    case SplitOp::GREATER_THAN:
      return x > v;
    case SplitOp::GREATER_OR_EQUAL:
      return x >= v;
    case SplitOp::EQUAL:
      return x == v;
    case SplitOp::NOT_EQUAL:
      return x != v;
    case SplitOp::IN_SET:
    case SplitOp::NOT_IN_SET: {
      const int32_t k = category_code(x);
      const int32_t count = tree.category_count[node];
      const int32_t* list = tree.category_set.data() + (count > 0 ? tree.category_offset[node] : 0);
      bool found = false;
      for (int32_t i = 0; i < count; ++i) {
        if (list[i] == k) {
          found = true;
          break;
        }
      }
      return tree.split_op[node] == SplitOp::IN_SET ? found : !found;
    }
    case SplitOp::IS_MISSING:
      return std::isnan(x);
  }
  return x < v;
}

// One step on an array-of-structs node (a tree's `aos` copy or the flattened forest), without a
// branch on the comparison (which no predictor guesses): the comparison picks which of the
// adjacent `left` and `right` fields is read. A forest leaf points to itself with both children,
// so it stays put whatever the comparison gives; its feature index is clamped to 0 so that the
// read stays inside the row.
template <FloatOrDouble T, bool LE>
inline int32_t aos_step(const AoSNode<T>& node, const T* row) {
  static_assert(offsetof(AoSNode<T>, right) == offsetof(AoSNode<T>, left) + sizeof(int32_t));
  const int32_t f = node.feature;
  const T x = row[f & ~(f >> 31)];
  const bool go_first = LE ? x <= node.threshold : x < node.threshold;
  int32_t next;
  std::memcpy(&next,
              reinterpret_cast<const char*>(&node) + offsetof(AoSNode<T>, left) +
                  (go_first ? 0 : sizeof(int32_t)),
              sizeof(int32_t));
  return next;
}

namespace walk_detail {

template <FloatOrDouble T>
inline int next_node(const FlatTree<T>& tree, int node, T x) {
  return eval_split(tree, node, x) ? tree.first_child[node] : tree.second_child[node];
}

// The child that branch `node` leads to: the first when `holds`, else the default child when
// `missing`, else the second. Masks pick which child array is read instead of a branch, which
// no predictor guesses on real data, so a walk of several trees overlaps their steps.
template <FloatOrDouble T>
inline int32_t pick_child(const FlatTree<T>& tree, int32_t node, bool holds, bool missing) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(tree.first_child.data());
  const uintptr_t second = reinterpret_cast<uintptr_t>(tree.second_child.data());
  const uintptr_t fallback = reinterpret_cast<uintptr_t>(tree.default_child.data());
  uintptr_t children = second ^ ((second ^ fallback) & -static_cast<uintptr_t>(missing));
  children ^= (children ^ first) & -static_cast<uintptr_t>(holds);
  return reinterpret_cast<const int32_t*>(children)[node];
}

// Exactly Depth steps on the array-of-structs copy, without a leaf test.
template <FloatOrDouble T, bool LE, int Depth>
inline int walk_aos_fixed(const AoSNode<T>* aos, const T* row) {
  int node = 0;
  for (int step = 0; step < Depth; ++step) node = aos_step<T, LE>(aos[node], row);  // unrolled
  return node;
}

template <FloatOrDouble T, bool LE>
inline int walk_aos(const FlatTree<T>& tree, const T* row) {
  const AoSNode<T>* aos = tree.aos.data();
  switch (tree.uniform_depth) {
    case 1:
      return walk_aos_fixed<T, LE, 1>(aos, row);
    case 2:
      return walk_aos_fixed<T, LE, 2>(aos, row);
    case 3:
      return walk_aos_fixed<T, LE, 3>(aos, row);
    case 4:
      return walk_aos_fixed<T, LE, 4>(aos, row);
    case 5:
      return walk_aos_fixed<T, LE, 5>(aos, row);
    case 6:
      return walk_aos_fixed<T, LE, 6>(aos, row);
    case 7:
      return walk_aos_fixed<T, LE, 7>(aos, row);
    case 8:
      return walk_aos_fixed<T, LE, 8>(aos, row);
    default:
      break;
  }
  int node = 0;
  while (aos[node].feature >= 0) node = aos_step<T, LE>(aos[node], row);
  return node;
}

template <FloatOrDouble T>
int walk_complex(const FlatTree<T>& tree, const T* row, const ValueStore& store) {
  int node = 0;
  while (!tree.is_leaf(node)) {
    auto it = tree.complex_predicates.find(node);
    if (it != tree.complex_predicates.end()) {
      node = complex_predicate_holds(*it->second, store) ? tree.first_child[node]
                                                         : tree.second_child[node];
      continue;
    }
    const T x = row[tree.split_feature[node]];
    node = std::isnan(x) ? tree.default_child[node] : next_node(tree, node, x);
  }
  return node;
}

}  // namespace walk_detail

// The leaf that `row` reaches from `node` in a tree that compares with LESS_OR_EQUAL everywhere
// (LE) or LESS_THAN everywhere, its complex predicates not consulted: a NaN value follows the
// node's default child. Used by the one-row walks and the blocked walks.
template <FloatOrDouble T, bool LE>
inline int traverse_simple(const FlatTree<T>& tree, const T* row, int node = 0) {
  const int32_t* feature = tree.split_feature.data();
  const T* threshold = tree.threshold.data();
  while (feature[node] >= 0) {
    const T x = row[feature[node]];
    const T t = threshold[node];
    node = walk_detail::pick_child(tree, node, LE ? x <= t : x < t, x != x);
  }
  return node;
}

// The index of the leaf that `row` reaches in `tree`. check_nan: the input may hold NaN, which
// then follows each node's default child. store: the graph run's values for complex predicates,
// or null (complex predicates are then not consulted). Throws only when a complex predicate
// fails to evaluate.
template <FloatOrDouble T>
int traverse_single(const FlatTree<T>& tree, const T* row, bool check_nan,
                    const ValueStore* store) {
  if (tree.is_leaf(0)) return 0;
  if (tree.has_complex && store != nullptr) return walk_detail::walk_complex(tree, row, *store);
  if (!check_nan && !tree.aos.empty()) {
    return tree.le_only ? walk_detail::walk_aos<T, true>(tree, row)
                        : walk_detail::walk_aos<T, false>(tree, row);
  }
  // One comparison throughout; NaN, where the input may hold it, follows the default child.
  if (tree.le_only) return traverse_simple<T, true>(tree, row);
  if (tree.lt_only) return traverse_simple<T, false>(tree, row);
  int node = 0;
  while (!tree.is_leaf(node)) {
    const T x = row[tree.split_feature[node]];
    node = check_nan && std::isnan(x) ? tree.default_child[node]
                                      : walk_detail::next_node(tree, node, x);
  }
  return node;
}

// Walks every tree t in [begin, end) of the flattened forest for one row, eight trees side by
// side, and calls emit(t, leaf value) for each, trees in order. Only for input without NaN, with
// LE equal to the forest's le_only.
template <FloatOrDouble T, bool LE, typename Emit>
void walk_forest_range(const typename TreeEnsembleModel<T>::FlatForestData& forest, const T* row,
                       int begin, int end, const Emit& emit) {
  const AoSNode<T>* nodes = forest.nodes.data();
  const int depth = forest.max_depth;
  int t = begin;
  for (; t + 8 <= end; t += 8) {
    int32_t cur[8];
    for (int j = 0; j < 8; ++j) cur[j] = forest.roots[t + j];
    for (int step = 0; step < depth; ++step) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) cur[j] = aos_step<T, LE>(nodes[cur[j]], row);
    }
    for (int j = 0; j < 8; ++j) emit(t + j, nodes[cur[j]].threshold);
  }
  for (; t < end; ++t) {
    int32_t cur = forest.roots[t];
    for (int step = 0; step < depth && nodes[cur].feature >= 0; ++step) {
      const AoSNode<T>& n = nodes[cur];
      const T x = row[n.feature];
      cur = (LE ? x <= n.threshold : x < n.threshold) ? n.left : n.right;
    }
    emit(t, nodes[cur].threshold);
  }
}

// Adds every tree's leaf value for one row to out[out_index of the tree], trees in order. Only
// for input without NaN, with LE equal to the forest's le_only.
template <FloatOrDouble T, bool LE>
void traverse_forest_n1(const typename TreeEnsembleModel<T>::FlatForestData& forest, const T* row,
                        T* out) {
  walk_forest_range<T, LE>(forest, row, 0, static_cast<int>(forest.roots.size()),
                           [&](int t, T value) { out[forest.out_index[t]] += value; });
}

}  // namespace zyvo::rt::impl
