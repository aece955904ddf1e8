/*
 * Runs a list of child nodes as one node, in a scope of its own. Inputs enter that scope under
 * their inner names, the children work there, and only the declared outputs are carried back under
 * their outer names. Execution, work counting and row-law tracking all follow this same path, so a
 * change to the renaming must reach all three.
 */
#include "runtime/nodes/composite_node.h"

#include <string>
#include <unordered_map>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

namespace {

using NameMap = std::unordered_map<std::string, std::string>;

// Returns a reference into `map` or to `name` itself, so both must outlive the result. A name
// without an alias keeps its spelling on both sides.
const std::string& mapped(const NameMap& map, const std::string& name) {
  const auto it = map.find(name);
  return it == map.end() ? name : it->second;
}

// Keyed by outer names; a later alias wins.
NameMap inner_names(const NameAliases& aliases, bool outer_first) {
  // Input aliases are (outer, inner) pairs and output aliases (inner, outer): the output pair
  // {"a", "b"} is stored as b -> a.
  NameMap map;
  for (const auto& [from, to] : aliases) {
    if (outer_first) {
      map.insert_or_assign(from, to);
    } else {
      map.insert_or_assign(to, from);
    }
  }
  return map;
}

}  // namespace

Status CompositeNode::execute(ValueStore& store, int n) const {
  const NameMap inner_of_input = inner_names(input_aliases, true);
  const NameMap inner_of_output = inner_names(output_aliases, false);

  ValueStore child_store(store.constants);
  child_store.take_rows_of(store);
  for (const std::string& input : inputs) {
    const Tensor& value = store.get(input);
    child_store.values.insert_or_assign(mapped(inner_of_input, input), value);
  }
  for (const auto& child : nodes) {
    // Children run in list order, and the first failure returns before any output reaches the
    // outer store.
    Status status = child->execute(child_store, n);
    if (!status.ok()) return status;
  }
  for (const std::string& output : outputs) {
    const Tensor& value = child_store.get(mapped(inner_of_output, output));
    store.values.insert_or_assign(output, value);
  }
  return Status();
}

uint64_t CompositeNode::fixed_row_bytes(const ConstantMap& constants) const {
  uint64_t total = 0;
  for (const auto& node : nodes) total = saturating_add(total, node->fixed_row_bytes(constants));
  return total;
}

// Counts the copying in and out as well as the children: inputs of 10 and 20 steps, children of
// 100 and an output of 30 give 160.
NodeWork CompositeNode::run_work(const WorkReads& reads) const {
  const NameMap inner_of_input = inner_names(input_aliases, true);
  const NameMap inner_of_output = inner_names(output_aliases, false);
  WorkScope inner(reads.constants, reads.rows, reads.blocks);
  NodeWork work;
  for (size_t k = 0; k < inputs.size() && k < reads.inputs.size(); ++k) {
    inner.set(mapped(inner_of_input, inputs[k]), reads.inputs[k]);
    work.steps = saturating_add(work.steps, make_steps(reads.inputs[k]));
  }
  // Must run before the outputs are looked up, since the children's results enter `inner` here.
  work.steps = saturating_add(work.steps, inner.count(nodes));
  for (const std::string& output : outputs) {
    work.outputs.push_back(inner.get(mapped(inner_of_output, output)));
    work.steps = saturating_add(work.steps, make_steps(work.outputs.back()));
  }
  return work;
}

void CompositeNode::follow_rows(RowLawScope& scope) {
  const NameMap inner_of_input = inner_names(input_aliases, true);
  const NameMap inner_of_output = inner_names(output_aliases, false);
  RowLawScope inner(scope.constants(), scope.function_columns(), scope.functions());
  for (const std::string& input : inputs) {
    // A name with no recorded law is passed on as unknown, so every input and output gets an
    // entry.
    inner.set(mapped(inner_of_input, input), scope.find(input).value_or(RowLaw::unknown()));
  }
  follow_node_list(nodes, inner);
  for (const std::string& output : outputs) {
    scope.set(output, inner.find(mapped(inner_of_output, output)).value_or(RowLaw::unknown()));
  }
}

}  // namespace zyvo::rt::impl
