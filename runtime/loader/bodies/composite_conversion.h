// Conversion of a composite body (zyvo::CompositeNode) into a CompositeNode with its converted
// children. Called by node conversion, recursively for nested composites, while a model loads
// on the loading thread.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/tensor_values.h"

namespace zyvo::rt::impl {

// Aliases are copied as written, in file order; each nested node goes through convert_node_impl
// with the same maps (its inline attribute tensors become constants of `constants`). Names are
// not checked here. A child's conversion error passes through.
std::unique_ptr<GraphNode> convert_composite(const zyvo::Node& node, ConstantMap& constants,
                                             const DenseEntryMap& dense_entries);

}  // namespace zyvo::rt::impl
