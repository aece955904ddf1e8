// Batched walks of one tree over all rows of a call: level-synchronous, with complex predicates,
// and the per-tree choice among them and the stump walk; called by the driver's per-tree loops.
// They write only the caller's accumulator and thread-local scratch: safe on any number of threads.
#pragma once

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

class ValueStore;

// X is row-major: feature f of row r at X[r * stride + f]. Each walk adds the contribution of the
// leaf that row r reaches to acc[r] (leaf_value for width 1, else entry k of the leaf's vector,
// 0 <= k < leaf_width) and never overwrites acc.

// Advances every row one level per sweep until all rows stand on a leaf; NaN follows the node's
// default child.
template <FloatOrDouble T>
void traverse_batch_accum(const FlatTree<T>& tree, const T* X, int rows, int stride, T* acc, int k);

// As above, with each complex predicate evaluated once per sweep for all rows of the call (the
// store's rows 0 .. rows-1 are the rows of X). Throws std::runtime_error when a predicate fails;
// acc is then partly written.
template <FloatOrDouble T>
void traverse_complex_batch(const FlatTree<T>& tree, const T* X, int rows, int stride,
                            const ValueStore& store, T* acc, int k);

// The per-tree batch walk of the driver: the complex-predicate walk when the tree has complex
// predicates and a store is given, else the stump walk for a one-split LESS_THAN stump
// (stump_walk.h), else the level-synchronous walk.
template <FloatOrDouble T>
void walk_tree_batch(const FlatTree<T>& tree, const T* X, int rows, int stride,
                     const ValueStore* store, T* acc, int k);

}  // namespace zyvo::rt::impl
