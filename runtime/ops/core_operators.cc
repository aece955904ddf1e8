#include "runtime/ops/core_operators.h"

#include <string>
#include <unordered_map>

#include "runtime/ops/combining_ops.h"
#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/expression_ops.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {
namespace {

// Identity passes its input on as it is, whole or row by row.
OutputRows as_read(const std::unordered_map<std::string, AttrVal>&, OutputRows read) {
  return read;
}

}  // namespace

void register_core(OperatorRegistry& registry) {
  const std::string core = "zyvo.core";
  registry.reg(core, "Identity", op_identity);
  registry.set_rows_rule(core, "Identity", as_read);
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

  // Operators that combine several models' or branches' outputs.
  registry.reg(core, "ArgMax", op_argmax);
  registry.reg(core, "SelectByPrimarySecondaryScore", op_select_by_primary_secondary_score);
  registry.reg(core, "Select", op_select);
  registry.reg(core, "Sum", op_sum);
  registry.reg(core, "Average", op_average);
  registry.reg(core, "Min", op_min);
  registry.reg(core, "Max", op_max);
  registry.reg(core, "Median", op_median);
  registry.reg(core, "WeightedSum", op_weighted_sum);
  registry.reg(core, "WeightedAverage", op_weighted_average);
  registry.reg(core, "WeightedMedian", op_weighted_median);
  registry.reg(core, "MajorityVote", op_majority_vote);
  registry.reg(core, "WeightedMajorityVote", op_weighted_majority_vote);
  registry.reg(core, "SoftVote", op_soft_vote);
  registry.reg(core, "SAMMEVote", op_samme_vote);

  // Compute lives in a domain of its own; it is registered with the core family.
  registry.reg("zyvo.functions", "Compute", op_compute);
}

}  // namespace zyvo::rt::impl
