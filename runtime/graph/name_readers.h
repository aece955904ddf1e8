// Who reads a graph value by name in a node list: its inputs, its tables and the columns of its
// expressions. For the load's passes that rewrite a list (a value only one node reads may be
// fused away). Load time only, on the loading thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

// The names `node` reads besides its inputs: its tables and its expressions' columns.
std::vector<std::string> attribute_reads(GraphNode& node);

// How many times the nodes of the list read `name`, by input, table or column.
size_t reads_of_name(std::vector<std::unique_ptr<GraphNode>>& nodes, const std::string& name);

}  // namespace zyvo::rt::impl
