// CheckContext: what an operator's load-time check sees of its node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/expr/attr_value.h"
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
};

// The context a run passes to its operator's check.
inline CheckContext run_context(const std::unordered_map<std::string, AttrVal>& attrs,
                                const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs) {
  return CheckContext{attrs, inputs.size(), outputs.size()};
}

}  // namespace zyvo::rt::impl
