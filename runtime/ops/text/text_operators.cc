#include "runtime/ops/text/text_operators.h"

#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

void register_text(OperatorRegistry& registry) { static_cast<void>(registry); }

}  // namespace zyvo::rt::impl
