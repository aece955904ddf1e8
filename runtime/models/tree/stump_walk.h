// The stump walk: a tree that is one LESS_THAN split with two leaves, over every row of a batch,
// eight floats or four doubles per step, with the scalar reference it must match bit for bit.
// Called by the per-tree batch walk. Reads the tree and X and adds to the caller's accumulator
// only: safe on any number of threads at once.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Whether the stump walk gives this tree's leaves: three nodes, LESS_THAN everywhere, one value
// per leaf, and a branch root whose first, second and default children are all leaves. The last
// condition keeps three-node trees of other shapes (a leaf root, a chain whose default child is
// a branch) on the general walk, which handles them correctly.
template <FloatOrDouble T>
bool is_batch_stump(const FlatTree<T>& tree) {
  if (tree.num_nodes != 3 || !tree.lt_only || tree.leaf_width != 1 || tree.is_leaf(0)) {
    return false;
  }
  return tree.is_leaf(tree.first_child[0]) && tree.is_leaf(tree.second_child[0]) &&
         tree.is_leaf(tree.default_child[0]);
}

// For every row r of X (feature f of row r at X[r * stride + f]), with x the value of the root's
// feature: acc[r] += the first leaf's value when x < threshold, the default leaf's when x is NaN,
// the second leaf's otherwise. The tree must satisfy is_batch_stump.
template <FloatOrDouble T>
void traverse_batch_stump(const FlatTree<T>& tree, const T* X, int rows, int stride, T* acc);

// The row-by-row reference of traverse_batch_stump.
template <FloatOrDouble T>
void traverse_batch_stump_scalar(const FlatTree<T>& tree, const T* X, int rows, int stride,
                                 T* acc) {
  const int32_t f = tree.split_feature[0];
  const T v = tree.threshold[0];
  const T a = tree.leaf_value[tree.first_child[0]];
  const T b = tree.leaf_value[tree.second_child[0]];
  const T d = tree.leaf_value[tree.default_child[0]];
  for (int r = 0; r < rows; ++r) {
    const T x = X[static_cast<int64_t>(r) * stride + f];
    acc[r] += x < v ? a : (x != x ? d : b);
  }
}

}  // namespace zyvo::rt::impl
