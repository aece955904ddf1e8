// The walk of one tree of a perfect forest (flat_tree.h) over the rows of a block: 256-bit and
// 512-bit vector kernels, several vectors side by side, the small levels' slots permuted from
// registers and the others gathered, and the row-by-row reference both match bit for bit. The
// 512-bit kernel runs where the CPU has AVX-512 (cpu_features.h), chosen once. Called by the
// blocked walks; reads the forest and the rows and writes only the rows' cells: thread-safe.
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
// reaches in tree t of the forest to cells[r * row_step]. The forest must be built and the tree
// padded; with NaN in the rows, the tree must route missing values (routes_missing). Takes the
// 512-bit kernel where the CPU has one, else the 256-bit kernel.
template <FloatOrDouble T>
void perfect_tree_walk(const PerfectForest<T>& forest, int t, const T* X, int64_t stride, int n,
                       T* cells, int64_t row_step);

// The two kernels themselves; the 512-bit one only where cpu_has_avx512() holds.
template <FloatOrDouble T>
void perfect_tree_walk_avx2(const PerfectForest<T>& forest, int t, const T* X, int64_t stride,
                            int n, T* cells, int64_t row_step);
template <FloatOrDouble T>
void perfect_tree_walk_avx512(const PerfectForest<T>& forest, int t, const T* X, int64_t stride,
                              int n, T* cells, int64_t row_step);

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

namespace zyvo::rt::impl {

// What the vector kernels leave to the reference: a tree of depth 0 (one value for every row),
// and strides beyond `max_stride`, which the kernels' 32-bit row offsets cannot reach. Returns
// true when it walked the rows.
template <FloatOrDouble T>
bool perfect_walk_without_vectors(const PerfectForest<T>& forest, int t, const T* X, int64_t stride,
                                  int n, T* cells, int64_t row_step, int64_t max_stride) {
  const PerfectTree& tree = forest.trees[t];
  if (tree.depth == 0) {
    const T value = forest.leaf_value[tree.first_leaf];
    for (int r = 0; r < n; ++r) cells[r * row_step] += value;
    return true;
  }
  if (stride < 1 || stride > max_stride) {
    perfect_tree_walk_scalar(forest, t, X, stride, n, cells, row_step);
    return true;
  }
  return false;
}

}  // namespace zyvo::rt::impl
