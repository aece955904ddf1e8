// Conversion of one model-file node (zyvo::Node) into its runtime graph node, by the kind of its
// body. Called by graph construction for every top-level node and by composite conversion for
// nested ones, while a model loads on the loading thread.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// Returns the node, never null, with its input names (one per input: the referenced name, ""
// for an input given as a range or not at all), output names and node name filled. A node
// without a body becomes an operator node with its converted attributes (which may add
// constants); a model body goes to the converter of its kind. A body its converter refuses, and
// nesting deeper than kMaxNodeNesting, throw std::runtime_error naming the node.
std::unique_ptr<GraphNode> convert_node_impl(const zyvo::Node& node, ConstantMap& constants,
                                             const DenseEntryMap& dense_entries);

// The input, output and node names every converter fills by the same rule.
void fill_node_names(const zyvo::Node& node, GraphNode& target);

}  // namespace zyvo::rt::impl
