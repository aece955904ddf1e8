// Conversion of the neural-network body of a model file into a dense-network graph node: one layer
// record per dense layer, the float-or-double decision by the first layer, the load-time checks.
// Called by the loader's node conversion on the loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// A node whose body is `neural_network`, as a NeuralNetworkNode with the file node's input names
// (a range or unset input gives ""), output names and node name. A layer whose weights do not
// resolve or are not two-dimensional has no inputs and no units. Refuses, with a
// std::runtime_error naming the node and layer: a weight dimension outside [0, 2^31 - 1] or more
// than 2^31 - 1 weights; fewer weight values than the shape asks for; a non-empty bias with fewer
// values than units; a layer reading more inputs than the previous layer has units; a unit count
// that no values carry and the load's allowance cannot cover (LoadLimits).
std::unique_ptr<GraphNode> convert_neural_network(const zyvo::Node& node,
                                                  const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
