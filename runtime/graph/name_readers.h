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

// What a pass must leave made: the model's answers and the values its user functions read.
std::vector<std::string> kept_names(const std::vector<std::string>& answered,
                                    const std::vector<std::string>& function_columns);

// Whether one node of the list reads `name`, once, and `kept` does not hold it: that node may take
// the place of the one that writes it.
bool read_once_unkept(std::vector<std::unique_ptr<GraphNode>>& nodes, const std::string& name,
                      const std::vector<std::string>& kept);

}  // namespace zyvo::rt::impl
