// The walk of one tree of a perfect forest (flat_tree.h) over the rows of a block: eight float or
// four double rows per vector with 256-bit gathers, several vectors side by side, and the
// row-by-row reference it matches bit for bit. Called by the blocked walks; reads the forest and
// the rows and writes only the rows' cells: thread-safe.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// The leaf slot (relative to the tree's first) that `row` reaches in `tree`, one of the forest's:
// depth steps from the root, the first child when x < threshold (x <= threshold when the forest
// is LE-only), or when x is NaN and the slot sends missing values first; else the second child.
template <FloatOrDouble T, bool LE>
inline int64_t perfect_leaf(const PerfectForest<T>& forest, const PerfectTree& tree, const T* row) {
  const int32_t* feature = forest.feature.data() + tree.first_branch;
  const T* threshold = forest.threshold.data() + tree.first_branch;
  int64_t slot = 0;
  for (int32_t level = 0; level < tree.depth; ++level) {
    const int32_t f = feature[slot];
    const T x = row[f & INT32_MAX];
    const T t = threshold[slot];
    const bool first = (LE ? x <= t : x < t) || (x != x && f < 0);
    slot = 2 * slot + (first ? 1 : 2);
  }
  return slot - ((int64_t{1} << tree.depth) - 1);
}

// For rows r in [0, n) of X (row r at X + r * stride): adds the value of the leaf that the row
// reaches in tree t of the forest to cells[r * row_step]. The forest must be built; with NaN in
// the rows, it must route missing values (routes_missing).
template <FloatOrDouble T>
void perfect_tree_walk(const PerfectForest<T>& forest, int t, const T* X, int64_t stride, int n,
                       T* cells, int64_t row_step);

// The row-by-row reference of perfect_tree_walk.
template <FloatOrDouble T>
void perfect_tree_walk_scalar(const PerfectForest<T>& forest, int t, const T* X, int64_t stride,
                              int n, T* cells, int64_t row_step) {
  const PerfectTree& tree = forest.trees[t];
  const T* value = forest.leaf_value.data() + tree.first_leaf;
  for (int r = 0; r < n; ++r) {
    const T* row = X + r * stride;
    const int64_t leaf = forest.le_only ? perfect_leaf<T, true>(forest, tree, row)
                                        : perfect_leaf<T, false>(forest, tree, row);
    cells[r * row_step] += value[leaf];
  }
}

}  // namespace zyvo::rt::impl
