#include "runtime/nodes/composite_node.h"

#include <string>
#include <unordered_map>

#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

namespace {

using NameMap = std::unordered_map<std::string, std::string>;

const std::string& mapped(const NameMap& map, const std::string& name) {
  const auto it = map.find(name);
  return it == map.end() ? name : it->second;
}

}  // namespace

Status CompositeNode::execute(ValueStore& store, int n) const {
  // Both maps are keyed by outer names.
  NameMap inner_of_input;
  for (const auto& [from, to] : input_aliases) inner_of_input.insert_or_assign(from, to);
  NameMap inner_of_output;
  for (const auto& [from, to] : output_aliases) inner_of_output.insert_or_assign(to, from);

  ValueStore child_store(store.constants);
  child_store.request_rows = store.request_rows;
  child_store.request_bounds = store.request_bounds;
  for (const std::string& input : inputs) {
    const Tensor& value = store.get(input);
    child_store.values.insert_or_assign(mapped(inner_of_input, input), value);
  }
  for (const auto& child : nodes) {
    Status status = child->execute(child_store, n);
    if (!status.ok()) return status;
  }
  for (const std::string& output : outputs) {
    const Tensor& value = child_store.get(mapped(inner_of_output, output));
    store.values.insert_or_assign(output, value);
  }
  return Status();
}

}  // namespace zyvo::rt::impl
