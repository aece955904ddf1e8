#include "runtime/ops/features/feature_operators.h"

#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

void register_features(OperatorRegistry& registry) { static_cast<void>(registry); }

}  // namespace zyvo::rt::impl
