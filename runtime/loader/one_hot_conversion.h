// Conversion of a one-hot encoder node with a STRING category table into an OHENode. Called by
// node conversion while a model loads, on the loading thread.
#pragma once

#include <memory>

#include "proto/zyvo.pb.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/graph_node.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// `attrs` are the node's converted attributes, whose "categories" names a STRING constant of
// `constants`; "category_offsets", when it names a constant, splits the categories into groups.
// Refuses (std::runtime_error naming the node) a table with fewer strings than its shape, and
// offsets that break 0 <= start <= end <= categories for a group, or give no group count.
std::unique_ptr<GraphNode> convert_one_hot(const zyvo::Node& node, const AttrMap& attrs,
                                           const ConstantMap& constants);

}  // namespace zyvo::rt::impl
