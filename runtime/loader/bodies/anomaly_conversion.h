// Conversion of the anomaly_detection body of a model file into an anomaly-detection graph node:
// output kinds, the offset, the detector's parameters with their defaults, the load-time bounds.
// Called by the loader's node conversion on the loading thread; reads the parsed message only.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// A node whose body is `anomaly_detection`, as an AnomalyDetectionNode with the file node's input
// names (a range or unset input gives ""), output names and node name. Absent or unresolvable
// tensors give empty arrays and zero sizes. Throws std::runtime_error naming the node for a body
// that names no detector, a negative num_nodes or one no per-node list backs, arrays shorter than
// their shapes, and tables beyond the load's allowance of memory or of precomputation work.
std::unique_ptr<GraphNode> convert_anomaly_detection(const zyvo::Node& node,
                                                     const DenseEntryMap& tensors);

}  // namespace zyvo::rt::impl
