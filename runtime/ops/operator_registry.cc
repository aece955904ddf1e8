/*
 * Keeps the process's operators in one hash map under a joined text key. Registration fills it,
 * and find goes through entry, so both lookups agree on what is registered.
 */
#include "runtime/ops/operator_registry.h"

#include <algorithm>
#include <utility>

namespace zyvo::rt::impl {
namespace {

// Shared by reg and entry, so that storing and looking up build the same key.
std::string registry_key(const std::string& domain, const std::string& op) {
  std::string key;
  key.reserve(domain.size() + 1 + op.size());
  key.append(domain).append(1, '/').append(op);
  return key;
}

}  // namespace

OperatorRegistry& OperatorRegistry::instance() {
  // C++ initializes a local static once, even when first calls race.
  static OperatorRegistry inst;
  return inst;
}

void OperatorRegistry::reg(const std::string& domain, const std::string& op, OperatorEntry entry) {
  ops_.insert_or_assign(registry_key(domain, op), std::move(entry));
}

const OperatorEntry* OperatorRegistry::entry(const std::string& domain,
                                             const std::string& op) const {
  const auto it = ops_.find(registry_key(domain, op));
  // Adding other keys leaves this pointer valid, since unordered_map does not move its elements on
  // rehash.
  return it == ops_.end() ? nullptr : &it->second;
}

const OpFn* OperatorRegistry::find(const std::string& domain, const std::string& op) const {
  const OperatorEntry* found = entry(domain, op);
  return found == nullptr ? nullptr : &found->run;
}

std::vector<std::string> OperatorRegistry::names() const {
  std::vector<std::string> keys;
  keys.reserve(ops_.size());
  for (const auto& entry : ops_) keys.push_back(entry.first);
  // The hash map has no order of its own.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace zyvo::rt::impl
