/*
 * Works out how each value of a node list follows the rows of the request. Every node looks up the
 * laws of what it reads in the scope, derives a law for each output and writes those back for the
 * nodes after it. Missing knowledge is an empty optional, and each helper decides for itself
 * whether that counts against the node.
 */
#include "runtime/graph/row_law.h"

#include <algorithm>

#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {
namespace {

bool per_row_or_cell(const std::optional<RowLaw>& law) {
  return law && (law->is_per_row() || law->is_one_cell());
}

bool all_per_row_or_cell(const std::vector<std::optional<RowLaw>>& laws) {
  return std::all_of(laws.begin(), laws.end(), per_row_or_cell);
}

// The law of a value that is one of `a` and `b`, as a run decides.
RowLaw either_law(const RowLaw& a, const RowLaw& b) {
  if (a == b) return a;
  // Two per-row laws of 3 and 5 columns give a per-row law of width -1, since only the width is in
  // doubt. A per-row law and a whole one give unknown.
  if (a.is_per_row() && b.is_per_row()) return RowLaw::per_row(a.cols == b.cols ? a.cols : -1);
  return RowLaw::unknown();
}

}  // namespace

RowLaw RowLaw::of_constant(const Tensor& t) {
  RowLaw law = whole();
  law.whole_rows = t.rows;
  law.whole_cols = t.cols;
  law.inline_cell = t.layout == TensorLayout::SCALAR;
  return law;
}

// True for a node without inputs; an input with no known law makes it false.
bool NodeReads::inputs_per_row() const {
  return std::all_of(inputs.begin(), inputs.end(),
                     [](const std::optional<RowLaw>& law) { return law && law->is_per_row(); });
}

bool NodeReads::cells_per_row(bool functions) const {
  return all_per_row_or_cell(inputs) && all_per_row_or_cell(columns) &&
         (!functions || all_per_row_or_cell(function_columns));
}

RowLaw model_body_law(const NodeReads& reads, size_t k) {
  // The function columns matter only when the node's expressions read columns at all.
  const bool per_row = reads.inputs_per_row() && reads.cells_per_row(!reads.columns.empty());
  const RowLaw law = per_row ? RowLaw::per_row() : RowLaw::unknown();
  // Outputs after the first are marked as possibly unwritten, so the scope merges them with the
  // name's earlier law.
  return k == 0 ? law : maybe_unwritten(law);
}

// An empty `written` gives no law, and RowLawScope::write then leaves the name as it was.
std::optional<RowLaw> model_body_law(const NodeReads& reads, std::optional<BodyOutput> written) {
  if (!written) return std::nullopt;
  const RowLaw law = model_body_law(reads, 0);
  return law.is_per_row() ? RowLaw::per_row(written->cols) : law;
}

RowLaw read_law(const NodeReads& reads, size_t k) {
  if (k >= reads.inputs.size() || !reads.inputs[k]) return RowLaw::unknown();
  return *reads.inputs[k];
}

// A parameter that is absent or has no law passes as whole here, whereas read_law reports the same
// case as unknown.
bool parameter_is_whole(const NodeReads& reads, size_t k) {
  return k >= reads.inputs.size() || !reads.inputs[k] || reads.inputs[k]->is_whole();
}

std::optional<RowLaw> RowLawScope::find(const std::string& name) const {
  // A law written by a node comes before a constant of the same name.
  const auto it = laws_.find(name);
  if (it != laws_.end()) return it->second;
  if (constants_ != nullptr) {
    const auto constant = constants_->find(name);
    if (constant != constants_->end() && constant->second) {
      return constants_hidden_ ? RowLaw::unknown() : RowLaw::of_constant(*constant->second);
    }
  }
  return std::nullopt;
}

void RowLawScope::write(const std::string& name, std::optional<RowLaw> law) {
  if (!law) return;
  const bool maybe = law->maybe_unwritten;
  law->maybe_unwritten = false;
  // If the write may not happen, the name can still hold its earlier value, so both laws are
  // merged. With no earlier law the new one stands alone.
  const std::optional<RowLaw> before = maybe ? find(name) : std::nullopt;
  set(name, before ? either_law(*before, *law) : *law);
}

bool NodeReads::references_whole() const {
  return std::all_of(references.begin(), references.end(),
                     [](const std::optional<RowLaw>& law) { return !law || law->is_whole(); });
}

NodeReads reads_of(GraphNode& node, const RowLawScope& scope) {
  NodeReads reads;
  reads.inputs.reserve(node.inputs.size());
  for (const std::string& name : node.inputs) reads.inputs.push_back(scope.find(name));
  node.rewrite_attribute_columns([&](const std::string& name) {
    reads.columns.push_back(scope.find(name));
    return name;
  });
  for (const std::string& name : scope.function_columns()) {
    reads.function_columns.push_back(scope.find(name));
  }
  for (const std::string& name : node.attribute_references()) {
    reads.references.push_back(scope.find(name));
  }
  reads.outputs = node.outputs.size();
  // The reads keep a pointer to the scope, so they must not outlive it.
  reads.scope = &scope;
  return reads;
}

void GraphNode::follow_rows(RowLawScope& scope) {
  const NodeReads reads = reads_of(*this, scope);
  std::vector<std::optional<RowLaw>> laws;
  laws.reserve(outputs.size());
  // All laws are derived before any is written: output_law can reach the scope through `reads`,
  // and must not find this node's own outputs there.
  for (size_t k = 0; k < outputs.size(); ++k) laws.push_back(output_law(k, reads));
  for (size_t k = 0; k < outputs.size(); ++k) scope.write(outputs[k], laws[k]);
}

// The list must be in run order, because a node sees only the laws written before its turn.
void follow_node_list(const std::vector<std::unique_ptr<GraphNode>>& nodes, RowLawScope& scope) {
  for (const auto& node : nodes) node->follow_rows(scope);
}

}  // namespace zyvo::rt::impl
