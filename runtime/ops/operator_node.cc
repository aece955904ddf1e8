/*
 * Connects a graph node to the operator registered under its domain and name. The run, row law and
 * cost methods look the registry up on each call, so the node stores no pointer into it. Where the
 * operator or its rule is missing, execute reports an error while the others fall back to an
 * unknown law, zero bytes or the follow_inputs count. The remaining methods work on the node's
 * attributes alone.
 */
#include "runtime/ops/operator_node.h"

#include <memory>
#include <utility>
#include <vector>

#include "runtime/expr/column_rename.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

OperatorNode::OperatorNode(std::string domain_name, std::string op_name,
                           std::unordered_map<std::string, AttrVal> attributes)
    : domain(std::move(domain_name)), op(std::move(op_name)), attrs(std::move(attributes)) {
  // The table travels as an attribute, so the operator function receives it through `attrs`
  // without a parameter of its own. The assignment replaces an entry passed in under the same key.
  AttrVal memo;
  memo.memo = std::make_shared<MemoTable>();
  attrs[kMemoAttribute] = std::move(memo);
}

Status OperatorNode::execute(ValueStore& store, int n_rows) const {
  const OpFn* fn = OperatorRegistry::instance().find(domain, op);
  if (fn == nullptr)
    return Status(ErrorCode::UNKNOWN_OPERATION, "unknown operator: " + domain + "/" + op);
  return (*fn)(store, n_rows, inputs, outputs, attrs);
}

std::optional<RowLaw> OperatorNode::output_law(size_t k, const NodeReads& reads) const {
  const OperatorEntry* entry = OperatorRegistry::instance().entry(domain, op);
  // An unknown law is not the same as an empty optional, by which a rule says that the operator
  // leaves the output as it was.
  if (entry == nullptr || entry->rows == nullptr) return RowLaw::unknown();
  // Rules are written for tables and parameters that the model fixes; one taken by name from a
  // value of the run is not known, whatever the rule says.
  if (!reads.references_whole()) return RowLaw::unknown();
  return entry->rows(attrs, reads, k);
}

uint64_t OperatorNode::fixed_row_bytes(const ConstantMap& constants) const {
  const OperatorEntry* entry = OperatorRegistry::instance().entry(domain, op);
  if (entry == nullptr) return 0;
  if (entry->row_bytes_over_widths != nullptr) {
    // Works on a copy, padded to one entry per input: with three inputs and no declared widths the
    // rule sees -1, -1, -1.
    std::vector<int64_t> widths = input_widths;
    widths.resize(inputs.size(), -1);
    return entry->row_bytes_over_widths(attrs, constants, widths);
  }
  return entry->row_bytes == nullptr ? 0 : entry->row_bytes(attrs, constants);
}

NodeWork OperatorNode::run_work(const WorkReads& reads) const {
  const OperatorEntry* entry = OperatorRegistry::instance().entry(domain, op);
  uint64_t fixed_bytes = 0;
  // Without constants the fixed bytes stay 0, but the work rule is still called.
  if (entry != nullptr && reads.constants != nullptr) {
    if (entry->row_bytes_over_widths != nullptr) {
      std::vector<int64_t> widths;
      // These are the widths counted for this run, where fixed_row_bytes uses the declared ones.
      for (const ValueWork& in : reads.inputs) widths.push_back(in.cols);
      fixed_bytes = entry->row_bytes_over_widths(attrs, *reads.constants, widths);
    } else if (entry->row_bytes != nullptr) {
      fixed_bytes = entry->row_bytes(attrs, *reads.constants);
    }
  }
  // Bytes become FLOAT32 columns: 12 bytes count as 3.
  const uint64_t fixed_cols = fixed_bytes / sizeof(float);
  if (entry != nullptr && entry->work != nullptr) {
    return entry->work(attrs, reads, outputs.size(), fixed_cols);
  }
  return follow_inputs(reads, outputs.size(), fixed_cols);
}

std::vector<std::string> OperatorNode::attribute_references() const {
  std::vector<std::string> names;
  // Names come in the map's unspecified order, and a tensor named by two attributes appears twice.
  for (const auto& [key, attr] : attrs) {
    if (attr.kind == AttrKind::TENSOR_REF) names.push_back(attr.tensor_ref);
  }
  return names;
}

void OperatorNode::rewrite_attribute_columns(
    const std::function<std::string(const std::string&)>& rename) {
  // Changes the node's own attributes in place, so it must not overlap an execute() on another
  // thread.
  for (auto& [key, attr] : attrs) {
    if (attr.kind == AttrKind::EXPR) attr.expr = rename_expr_columns(attr.expr, rename);
    if (attr.kind == AttrKind::PRED) attr.pred = rename_pred_columns(attr.pred, rename);
  }
}

}  // namespace zyvo::rt::impl
