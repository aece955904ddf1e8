#include "runtime/loader/operator_families.h"

#include <mutex>

#include "runtime/ops/core_operators.h"
#include "runtime/ops/features/feature_operators.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/text/text_operators.h"
#include "runtime/ops/work_rules.h"

namespace zyvo::rt::impl {

void register_builtin_operators() {
  // Registration writes the registry without a lock, so it must finish before any reader exists;
  // call_once makes concurrent first loads wait for the one that registers.
  static std::once_flag once;
  std::call_once(once, [] {
    OperatorRegistry& registry = OperatorRegistry::instance();
    // In the order of the registration table.
    register_core(registry);
    register_features(registry);
    register_text(registry);
    // What the runs of the operators that do more than a pass over their cells cost.
    attach_work_rules(registry);
  });
}

}  // namespace zyvo::rt::impl
