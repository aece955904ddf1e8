#include "runtime/ops/builtin_operators.h"

#include <mutex>

#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {
namespace {

void register_all(OperatorRegistry& r) {
  const std::string core = "zyvo.core";
  r.reg(core, "Identity", op_identity);
  r.reg(core, "Concat", op_concat);
  r.reg(core, "Gather", op_gather);
  r.reg(core, "Clip", op_clip);
  r.reg(core, "Cast", op_cast);
  r.reg(core, "Reshape", op_reshape);
  r.reg(core, "Split", op_split);
  r.reg(core, "TakeSlots", op_take_slots);
  r.reg(core, "SparseToDense", op_sparse_to_dense);
  r.reg(core, "DenseToSparse", op_dense_to_sparse);
}

}  // namespace

void register_builtin_operators() {
  // Registration writes the registry without a lock, so it must finish before any reader exists;
  // call_once makes concurrent first loads wait for the one that registers.
  static std::once_flag once;
  std::call_once(once, [] { register_all(OperatorRegistry::instance()); });
}

}  // namespace zyvo::rt::impl
