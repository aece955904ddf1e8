/*
 * Counts how often a node list reads a value by name, through inputs, attribute references and
 * expression columns, and from that decides whether the value's one reader may take over the work
 * of its writer.
 */
#include "runtime/graph/name_readers.h"

#include <algorithm>

namespace zyvo::rt::impl {

std::vector<std::string> attribute_reads(GraphNode& node) {
  std::vector<std::string> names = node.attribute_references();
  // The rewriting hook serves as a visitor here: each column is handed back unchanged, so the
  // expressions stay as they were.
  node.rewrite_attribute_columns([&names](const std::string& column) {
    names.push_back(column);
    return column;
  });
  return names;
}

size_t reads_of_name(std::vector<std::unique_ptr<GraphNode>>& nodes, const std::string& name) {
  size_t reads = 0;
  for (const std::unique_ptr<GraphNode>& node : nodes) {
    // Repeats count: a node that takes the name as both of its inputs adds 2, which makes
    // read_once_unkept refuse it.
    reads += static_cast<size_t>(std::count(node->inputs.begin(), node->inputs.end(), name));
    const std::vector<std::string> others = attribute_reads(*node);
    reads += static_cast<size_t>(std::count(others.begin(), others.end(), name));
  }
  return reads;
}

std::vector<std::string> kept_names(const std::vector<std::string>& answered,
                                    const std::vector<std::string>& function_columns) {
  std::vector<std::string> kept = answered;
  kept.insert(kept.end(), function_columns.begin(), function_columns.end());
  return kept;
}

bool read_once_unkept(std::vector<std::unique_ptr<GraphNode>>& nodes, const std::string& name,
                      const std::vector<std::string>& kept) {
  return std::find(kept.begin(), kept.end(), name) == kept.end() && reads_of_name(nodes, name) == 1;
}

}  // namespace zyvo::rt::impl
