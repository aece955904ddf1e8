// Conversion of the tree and tree-ensemble bodies of a model file into tree-ensemble graph nodes:
// flat trees in double, load-time checks, the float-or-double decision, the engine and the node.
// Called by the loader's node conversion on the loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"
#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// One tree of the file in double precision, every per-node list padded with its default to
// num_nodes entries and the flags computed; the tree is not yet checked for walking
// (validate_flat_tree). Refuses, with std::runtime_error naming tree `tree_index`, a num_nodes
// below 1 or more than kMaxTreeNodesBeyondLists above the tree's longest per-node list, and
// charges the memory of the nodes beyond the bytes of the tree's message against the load's
// allowance (LoadLimits), which refuses a file that declares far more than it carries.
FlatTree<double> convert_flat_tree_input(const zyvo::Tree& tree, const DenseEntryMap& tensors,
                                         int tree_index = 0);

// A node whose body is `tree` (a one-tree sum) or `tree_ensemble`, as a TreeEnsembleNode with
// the file node's input names (a range or unset input gives ""), output names and node name.
// Every failure is a std::runtime_error whose message starts "zyvo: ".
std::unique_ptr<GraphNode> convert_tree(const zyvo::Node& node, const DenseEntryMap& tensors);
std::unique_ptr<GraphNode> convert_tree_ensemble(const zyvo::Node& node,
                                                 const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
