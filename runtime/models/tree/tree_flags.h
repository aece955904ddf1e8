// The summary flags of a flat tree (lt_only, le_only, default_is_second, has_complex), computed
// once when a tree is built from its node arrays. Called by the tree converter; pure.
#pragma once

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Sets the four flags from the branch nodes (non-negative split feature) of a tree whose flags
// still hold their defaults. A branch node with a complex predicate clears lt_only and le_only
// and leaves default_is_second alone; has_complex follows complex_predicates, whatever its keys.
template <FloatOrDouble T>
void compute_tree_flags(FlatTree<T>& tree) {
  tree.has_complex = !tree.complex_predicates.empty();
  for (int32_t i = 0; i < tree.num_nodes; ++i) {
    if (!tree.lt_only && !tree.le_only && !tree.default_is_second) break;
    if (tree.split_feature[i] < 0) continue;
    if (tree.complex_predicates.count(i) != 0) {
      tree.lt_only = false;
      tree.le_only = false;
      continue;
    }
    if (tree.split_op[i] != SplitOp::LESS_THAN) tree.lt_only = false;
    if (tree.split_op[i] != SplitOp::LESS_OR_EQUAL) tree.le_only = false;
    if (tree.second_child[i] != tree.default_child[i]) tree.default_is_second = false;
  }
}

}  // namespace zyvo::rt::impl
