// CheckContext: what an operator's load-time check sees of its node; PrepareContext: what its
// load-time preparation sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

struct CheckContext {
  const std::unordered_map<std::string, AttrVal>& attrs;
  size_t n_inputs = 0;
  size_t n_outputs = 0;
  // The most bytes one output row whose width the attributes alone fix may take: the model's
  // budget for dense forms at load; no bound when a run calls the check.
  uint64_t row_budget = UINT64_MAX;
  // The model's constants at load, for checks of what a file's own tables say against each other;
  // null when a run calls the check.
  const ConstantMap* constants = nullptr;
  // The model's user functions at load, for checks that resolve expression function names as a
  // run does; null when a run calls the check (its evaluation meets the same failure itself).
  const UserFunctionMap* functions = nullptr;
};

// The model's constant that the tensor-reference attribute `attr_name` names; null when the
// attribute names none, names a value that only a run makes, or a run calls the check.
inline const Tensor* constant_named_by(const CheckContext& node, const std::string& attr_name) {
  if (node.constants == nullptr) return nullptr;
  const auto attr = node.attrs.find(attr_name);
  if (attr == node.attrs.end() || attr->second.kind != AttrKind::TENSOR_REF) return nullptr;
  const auto constant = node.constants->find(attr->second.tensor_ref);
  return constant != node.constants->end() ? constant->second.get() : nullptr;
}

// The context a run passes to its operator's check.
inline CheckContext run_context(const std::unordered_map<std::string, AttrVal>& attrs,
                                const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs) {
  return CheckContext{attrs, inputs.size(), outputs.size()};
}

// An operator node as the loader hands it to its operator's preparation, once, after the node is
// built: its attributes (with the node's MemoTable, where what is prepared is held), its input
// names and the model's constants. What it holds is the model's, so it charges it first: `charge`
// against the load's allowance for memory the file does not carry, `charge_dense` a rows x cols
// single-precision copy of a tensor in another layout against the model's budget for dense forms.
// Each returns the refusal, naming `what`, of what is past what is left; the loader refuses the
// file with it.
struct PrepareContext {
  const std::unordered_map<std::string, AttrVal>& attrs;
  const std::vector<std::string>& inputs;
  const ConstantMap& constants;
  std::function<Status(const std::string& what, uint64_t bytes)> charge;
  std::function<Status(const std::string& what, int64_t rows, int64_t cols)> charge_dense;
};

}  // namespace zyvo::rt::impl
