// Conversion of the clustering body of a model file into a clustering graph node: the model kind,
// the float-or-double decision, the counts from the center or mean shape, the load-time checks.
// Called by the loader's node conversion on the loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// A node whose body is `clustering`, as a ClusteringNode with the file node's input names (a
// range or unset input gives ""), output names and node name. A body without an implementation
// gives a float prototype model with no clusters. A needed table that does not resolve fails with
// "graph_loader: TensorValue not resolvable"; refused with a std::runtime_error naming the node:
// a center or mean dimension outside [0, 2^31 - 1] or a shape of more than 2^31 - 1 elements;
// centers, means, weights or covariances with fewer values than the counts ask for; a cluster
// count that no values carry and the load's allowance cannot cover (LoadLimits).
std::unique_ptr<GraphNode> convert_clustering(const zyvo::Node& node, const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
