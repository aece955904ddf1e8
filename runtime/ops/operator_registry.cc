#include "runtime/ops/operator_registry.h"

#include <algorithm>
#include <utility>

namespace zyvo::rt::impl {
namespace {

std::string registry_key(const std::string& domain, const std::string& op) {
  std::string key;
  key.reserve(domain.size() + 1 + op.size());
  key.append(domain).append(1, '/').append(op);
  return key;
}

}  // namespace

OperatorRegistry& OperatorRegistry::instance() {
  static OperatorRegistry inst;
  return inst;
}

void OperatorRegistry::reg(const std::string& domain, const std::string& op, OpFn fn) {
  ops_[registry_key(domain, op)] = std::move(fn);
}

const OpFn* OperatorRegistry::find(const std::string& domain, const std::string& op) const {
  const auto it = ops_.find(registry_key(domain, op));
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OperatorRegistry::names() const {
  std::vector<std::string> keys;
  keys.reserve(ops_.size());
  for (const auto& entry : ops_) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void OperatorRegistry::set_rows_rule(const std::string& domain, const std::string& op,
                                     RowsRule rule) {
  rows_rules_[registry_key(domain, op)] = rule;
}

RowsRule OperatorRegistry::rows_rule(const std::string& domain, const std::string& op) const {
  const auto it = rows_rules_.find(registry_key(domain, op));
  return it == rows_rules_.end() ? nullptr : it->second;
}

}  // namespace zyvo::rt::impl
