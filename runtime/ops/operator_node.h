// OperatorNode: the graph node of every model node that names an operator instead of carrying a
// model body. Built by the loader; execute() may run on many threads at once, since the node is
// immutable after construction (but for its MemoTable, which locks) and the registry is only read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/expr/attr_value.h"
#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

class OperatorNode : public GraphNode {
 public:
  std::string domain;
  std::string op;
  std::unordered_map<std::string, AttrVal> attrs;
  // For each input name, the width the model declares for the graph input it reads, or -1 (see
  // WidthRowBytesRule); set by the loader before the row laws settle, empty otherwise.
  std::vector<int64_t> input_widths;

  OperatorNode() = default;
  // Takes the attributes and adds the entry kMemoAttribute with an empty MemoTable.
  OperatorNode(std::string domain_name, std::string op_name,
               std::unordered_map<std::string, AttrVal> attributes);

  // Looks the operator up on every run (binding is late: the loader refuses a model that names an
  // operator nothing registers, but a node made otherwise may name one) and runs it with the
  // node's names and attributes. An unknown
  // operator gives UNKNOWN_OPERATION "unknown operator: <domain>/<op>"; the operator's status is
  // returned unchanged and its exceptions pass through.
  Status execute(ValueStore& store, int n_rows) const override;
  // The operator's registered rule; an operator without one (or unknown) is not known.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
  // The operator's registered cost (over the inputs' declared widths where it has that rule);
  // none without one.
  uint64_t fixed_row_bytes(const ConstantMap& constants) const override;
  // The operator's registered work (OperatorEntry::work), with the columns its cost fixes for the
  // widths the run reads; an operator without one reads and writes as follow_inputs counts.
  NodeWork run_work(const WorkReads& reads) const override;
  // Renames the columns of EXPR and PRED attributes; tensor references and plain strings stay.
  // The names of its TENSOR_REF attributes.
  std::vector<std::string> attribute_references() const override;
  void rewrite_attribute_columns(
      const std::function<std::string(const std::string&)>& rename) override;
};

}  // namespace zyvo::rt::impl
