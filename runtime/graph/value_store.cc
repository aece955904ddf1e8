#include "runtime/graph/value_store.h"

#include <stdexcept>

namespace zyvo::rt::impl {

const Tensor* ValueStore::find(const std::string& name) const noexcept {
  const ValueStore* outermost = this;
  for (const ValueStore* scope = this; scope != nullptr; scope = scope->parent) {
    auto it = scope->values.find(name);
    if (it != scope->values.end()) return &it->second;
    outermost = scope;
  }
  if (outermost->constants == nullptr) return nullptr;
  auto it = outermost->constants->find(name);
  if (it == outermost->constants->end()) return nullptr;
  return it->second.get();
}

bool ValueStore::has(const std::string& name) const noexcept { return find(name) != nullptr; }

const Tensor& ValueStore::get(const std::string& name) const {
  const Tensor* value = find(name);
  if (value == nullptr) throw std::runtime_error("zyvo: graph value '" + name + "' not found");
  return *value;
}

}  // namespace zyvo::rt::impl
