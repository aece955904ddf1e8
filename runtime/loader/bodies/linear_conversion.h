// Conversion of the linear body of a model file into a linear graph node: counts from the
// coefficient shape, the float-or-double decision, the load-time checks. Called by the loader's
// node conversion on the loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// A node whose body is `linear`, as a LinearNode with the file node's input names (a range or
// unset input gives ""), output names and node name. Refuses, with a std::runtime_error naming
// the node: a coefficient dimension outside [0, 2^31 - 1] or a shape of more than 2^31 - 1
// elements; fewer coefficient values than the shape asks for; a non-empty intercept with fewer
// values than outputs; SIGMOID_BINARY over more than two coefficient rows; an output count that
// no values carry and the load's allowance cannot cover (LoadLimits).
std::unique_ptr<GraphNode> convert_linear(const zyvo::Node& node, const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
