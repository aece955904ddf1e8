// Conversion of the naive Bayes body of a model file into a naive Bayes graph node: the variant,
// the float-or-double decision and the tables. Called by the loader's node conversion on the
// loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// A node whose body is `naive_bayes`, as a NaiveBayesNode with the file node's input names (a
// range or unset input gives ""), output names and node name. A needed table that does not
// resolve throws "graph_loader: TensorValue not resolvable"; tables too short for the class and
// feature counts, and categories outside their table, throw std::runtime_error naming the node.
std::unique_ptr<GraphNode> convert_naive_bayes(const zyvo::Node& node,
                                               const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
