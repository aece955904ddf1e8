#include "runtime/models/tree/tree_batch_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/core/thread_scratch.h"
#include "runtime/models/tree/complex_predicate.h"
#include "runtime/models/tree/stump_walk.h"
#include "runtime/models/tree/tree_walk.h"

namespace zyvo::rt::impl {
namespace {

// Tags of the per-thread node of every row, reset at the start of each call.
struct AccumNodes;
struct ComplexNodes;

template <FloatOrDouble T>
void add_leaf_contributions(const FlatTree<T>& tree, const int32_t* nodes, int rows, T* acc,
                            int k) {
  if (tree.leaf_width == 1) {
    const T* values = tree.leaf_value.data();
    for (int r = 0; r < rows; ++r) acc[r] += values[nodes[r]];
    return;
  }
  const T* vector = tree.leaf_vector.data();
  const int32_t* start = tree.leaf_vector_index.data();
  for (int r = 0; r < rows; ++r) acc[r] += vector[static_cast<int64_t>(start[nodes[r]]) + k];
}

// One sweep over every row of a tree whose branch nodes all compare with LESS_THAN (LE false)
// or all with LESS_OR_EQUAL (LE true); returns how many rows stand on a branch node afterwards,
// so that the caller stops as soon as this is 0, without a last sweep that would find every
// row on its leaf. No branch depends on the data: a row on a leaf stays there (its feature index
// clamped to 0 so that the read stays inside the row), and the comparison picks the child
// (walk_detail::pick_child).
template <FloatOrDouble T, bool LE>
int64_t sweep_one_comparison(const FlatTree<T>& tree, const T* X, int rows, int64_t stride,
                             int32_t* nodes) {
  const int32_t* feature = tree.split_feature.data();
  const T* threshold = tree.threshold.data();
  int64_t still_walking = 0;
  for (int r = 0; r < rows; ++r) {
    const int32_t n = nodes[r];
    const int32_t f = feature[n];
    const int32_t on_leaf = f >> 31;
    const T x = X[r * stride + (f & ~on_leaf)];
    const T t = threshold[n];
    const int32_t next = walk_detail::pick_child(tree, n, LE ? x <= t : x < t, x != x);
    const int32_t arrived = next ^ ((next ^ n) & on_leaf);
    nodes[r] = arrived;
    still_walking += feature[arrived] >= 0;
  }
  return still_walking;
}

// One sweep over every row with a branch per row on the data; returns how many rows moved.
// Mode: the tree compares with LESS_THAN everywhere (LT), with LESS_OR_EQUAL everywhere (LE), or
// anyhow (GENERAL, through eval_split).
enum class SweepMode { LT, LE, GENERAL };

template <FloatOrDouble T, SweepMode Mode>
int64_t sweep(const FlatTree<T>& tree, const T* X, int rows, int64_t stride, int32_t* nodes) {
  const int32_t* feature = tree.split_feature.data();
  const T* threshold = tree.threshold.data();
  int64_t moved = 0;
  for (int r = 0; r < rows; ++r) {
    const int32_t n = nodes[r];
    const int32_t f = feature[n];
    if (f < 0) continue;
    const T x = X[r * stride + f];
    if (std::isnan(x)) {
      nodes[r] = tree.default_child[n];
    } else if constexpr (Mode == SweepMode::LT) {
      nodes[r] = x < threshold[n] ? tree.first_child[n] : tree.second_child[n];
    } else if constexpr (Mode == SweepMode::LE) {
      nodes[r] = x <= threshold[n] ? tree.first_child[n] : tree.second_child[n];
    } else {
      nodes[r] = walk_detail::next_node(tree, n, x);
    }
    ++moved;
  }
  return moved;
}

// Below this many rows the branching sweep wins: with one row or a few, speculation past its
// branches overlaps consecutive levels and trees, while the branch-free sweep waits on each
// step's loads. From here on mispredicted comparisons cost more than that.
constexpr int kBranchFreeSweepRows = 8;

}  // namespace

template <FloatOrDouble T>
void traverse_batch_accum(const FlatTree<T>& tree, const T* X, int rows, int stride, T* acc,
                          int k) {
  if (rows <= 0) return;
  ScratchBuffer<int32_t> nodes = thread_scratch<int32_t, AccumNodes>(static_cast<size_t>(rows));
  std::fill(nodes.begin(), nodes.end(), 0);
  int32_t* at = nodes.data();
  const bool branch_free = rows >= kBranchFreeSweepRows;
  if (tree.lt_only && branch_free) {
    while (sweep_one_comparison<T, false>(tree, X, rows, stride, at) > 0) {
    }
  } else if (tree.le_only && branch_free) {
    while (sweep_one_comparison<T, true>(tree, X, rows, stride, at) > 0) {
    }
  } else if (tree.lt_only) {
    while (sweep<T, SweepMode::LT>(tree, X, rows, stride, at) > 0) {
    }
  } else if (tree.le_only) {
    while (sweep<T, SweepMode::LE>(tree, X, rows, stride, at) > 0) {
    }
  } else {
    while (sweep<T, SweepMode::GENERAL>(tree, X, rows, stride, at) > 0) {
    }
  }
  add_leaf_contributions(tree, nodes.data(), rows, acc, k);
}

template <FloatOrDouble T>
void traverse_complex_batch(const FlatTree<T>& tree, const T* X, int rows, int stride,
                            const ValueStore& store, T* acc, int k) {
  if (rows <= 0) return;
  ScratchBuffer<int32_t> nodes = thread_scratch<int32_t, ComplexNodes>(static_cast<size_t>(rows));
  std::fill(nodes.begin(), nodes.end(), 0);
  const int64_t row_stride = stride;
  std::unordered_map<int32_t, std::vector<uint8_t>> cache;
  for (;;) {
    bool active = false;
    for (int r = 0; r < rows; ++r) {
      const int32_t n = nodes[r];
      if (tree.is_leaf(n)) continue;
      active = true;
      auto it = tree.complex_predicates.find(n);
      if (it != tree.complex_predicates.end() && cache.find(n) == cache.end()) {
        cache.emplace(n, complex_predicate_rows(*it->second, store, rows));
      }
    }
    if (!active) break;
    for (int r = 0; r < rows; ++r) {
      const int32_t n = nodes[r];
      if (tree.is_leaf(n)) continue;
      auto cached = cache.find(n);
      if (cached != cache.end()) {
        nodes[r] = cached->second[r] != 0 ? tree.first_child[n] : tree.second_child[n];
        continue;
      }
      const T x = X[r * row_stride + tree.split_feature[n]];
      if (std::isnan(x)) {
        nodes[r] = tree.default_child[n];
      } else {
        nodes[r] = eval_split(tree, n, x) ? tree.first_child[n] : tree.second_child[n];
      }
    }
    cache.clear();
  }
  add_leaf_contributions(tree, nodes.data(), rows, acc, k);
}

template <FloatOrDouble T>
void walk_tree_batch(const FlatTree<T>& tree, const T* X, int rows, int stride,
                     const ValueStore* store, T* acc, int k) {
  if (tree.has_complex && store != nullptr) {
    traverse_complex_batch(tree, X, rows, stride, *store, acc, k);
    return;
  }
  if (is_batch_stump(tree)) {
    traverse_batch_stump(tree, X, rows, stride, acc);
    return;
  }
  traverse_batch_accum(tree, X, rows, stride, acc, k);
}

#define ZYVO_TREE_BATCH_WALKS(T)                                                                  \
  template void traverse_batch_accum<T>(const FlatTree<T>&, const T*, int, int, T*, int);         \
  template void traverse_complex_batch<T>(const FlatTree<T>&, const T*, int, int,                 \
                                          const ValueStore&, T*, int);                            \
  template void walk_tree_batch<T>(const FlatTree<T>&, const T*, int, int, const ValueStore*, T*, \
                                   int);
ZYVO_TREE_BATCH_WALKS(float)
ZYVO_TREE_BATCH_WALKS(double)
#undef ZYVO_TREE_BATCH_WALKS

}  // namespace zyvo::rt::impl
