// Conversion of the SVM body of a model file into an SVM graph node: counts from the tensor
// shapes, the float-or-double decision, the load-time bounds on per-call scratch. Called by the
// loader's node conversion on the loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// A node whose body is `svm`, as an SVMNode with the file node's input names (a range or unset
// input gives ""), output names and node name. A required list that does not resolve throws
// "graph_loader: TensorValue not resolvable"; lists too short for the counts, negative counts and
// scratch beyond the load's limits throw std::runtime_error naming the node.
std::unique_ptr<GraphNode> convert_svm(const zyvo::Node& node, const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
