#include "runtime/ops/operator_node.h"

#include <utility>

#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

OperatorNode::OperatorNode(std::string domain_name, std::string op_name,
                           std::unordered_map<std::string, AttrVal> attributes)
    : domain(std::move(domain_name)), op(std::move(op_name)), attrs(std::move(attributes)) {}

Status OperatorNode::execute(ValueStore& store, int n_rows) const {
  const OpFn* fn = OperatorRegistry::instance().find(domain, op);
  if (fn == nullptr)
    return Status(ErrorCode::UNKNOWN_OPERATION, "unknown operator: " + domain + "/" + op);
  return (*fn)(store, n_rows, inputs, outputs, attrs);
}

}  // namespace zyvo::rt::impl
