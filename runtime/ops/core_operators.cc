#include "runtime/ops/core_operators.h"

#include <string>

#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/expression_ops.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

void register_core(OperatorRegistry& registry) {
  const std::string core = "zyvo.core";
  registry.reg(core, "Identity", op_identity);
  registry.reg(core, "Concat", op_concat);
  registry.reg(core, "Gather", op_gather);
  registry.reg(core, "Clip", op_clip);
  registry.reg(core, "Cast", op_cast);
  registry.reg(core, "Reshape", op_reshape);
  registry.reg(core, "Split", op_split);
  registry.reg(core, "TakeSlots", op_take_slots);
  registry.reg(core, "Derive", op_derive);
  registry.reg(core, "SparseToDense", op_sparse_to_dense);
  registry.reg(core, "DenseToSparse", op_dense_to_sparse);
  // Compute lives in a domain of its own; it is registered with the core family.
  registry.reg("zyvo.functions", "Compute", op_compute);
}

}  // namespace zyvo::rt::impl
