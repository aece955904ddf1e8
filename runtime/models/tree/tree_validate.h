// Load-time checks that make a converted tree model safe to walk: every index a walk follows is
// in range, the links of each tree form no cycle, and the ensemble's groups, weights and leaf
// widths fit its outputs. Called by the tree converters on the loading thread; pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// How far num_nodes may exceed the longest per-node list of its tree; nodes beyond a list's end
// take defaults, so a larger gap would only make the file allocate what it does not carry.
inline constexpr int64_t kMaxTreeNodesBeyondLists = 1024;

// Checks one converted tree; `index` names it in messages. From the root, over first, second and
// default children of branch nodes: every child lies in [0, num_nodes) and no node is reached
// again from itself; every IN_SET / NOT_IN_SET list lies inside category_set; with leaf_width
// above 1 every leaf's vector lies inside leaf_vector. num_nodes must be at least 1.
// Throws std::runtime_error ("zyvo: tree <index> ...") on the first fault.
template <FloatOrDouble T>
void validate_flat_tree(const FlatTree<T>& tree, int index);

// Checks a file's tree_group before its largest entry sizes the outputs: no entry is negative.
void validate_tree_groups(const std::vector<int32_t>& groups);

// Checks the ensemble around already validated trees: tree_weights empty or at least one per
// tree, every tree_group entry in [0, n_outputs), no leaf_width above n_outputs.
template <FloatOrDouble T>
void validate_tree_ensemble(const TreeEnsembleModel<T>& model);

}  // namespace zyvo::rt::impl
