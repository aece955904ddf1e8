/*
 * Ties each operator name, within its domain, to the function that runs it, the rule that derives
 * the row law of its outputs and, for some, a load-time check. The entries are positional, so a
 * check can only follow a row rule.
 */
#include "runtime/ops/core_operators.h"

#include <string>

#include "runtime/ops/combining_ops.h"
#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/expression_ops.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/row_rules.h"

namespace zyvo::rt::impl {

void register_core(OperatorRegistry& registry) {
  const std::string core = "zyvo.core";
  registry.reg(core, "Identity", {op_identity, identity_rows});
  registry.reg(core, "Concat", {op_concat, rows_of_inputs});
  registry.reg(core, "Gather", {op_gather, gather_rows});
  registry.reg(core, "Clip", {op_clip, converted_first_input});
  registry.reg(core, "Cast", {op_cast, converted_first_input});
  registry.reg(core, "Reshape", {op_reshape, reshape_rows, check_reshape});
  // The check looks only at sections that get an output: {2, -1} passes with one output name and
  // fails with two.
  registry.reg(core, "Split", {op_split, split_rows, check_split});
  registry.reg(core, "TakeSlots", {op_take_slots, rows_of_inputs});
  // The expression runs once per column of a wide first input, so derive_rows carries that width
  // over: a per-row input of 3 columns can give a per-row law of 3 columns, while no inputs give
  // 1.
  registry.reg(core, "Derive", {op_derive, derive_rows, check_derive});
  registry.reg(core, "SparseToDense", {op_sparse_to_dense, converted_first_input});
  registry.reg(core, "DenseToSparse", {op_dense_to_sparse, converted_first_input});

  // Operators that combine several models' or branches' outputs.
  registry.reg(core, "ArgMax", {op_argmax, rows_of_first_input});
  registry.reg(core, "SelectByPrimarySecondaryScore",
               {op_select_by_primary_secondary_score, primary_secondary_rows,
                check_select_by_primary_secondary_score});
  registry.reg(core, "Select", {op_select, select_rows});
  // The simple reductions share cells_of_inputs with most of the weighted and voting operators
  // below, so changing that rule alters the row law of them all; WeightedSum and SoftVote bring
  // their own.
  registry.reg(core, "Sum", {op_sum, cells_of_inputs});
  registry.reg(core, "Average", {op_average, cells_of_inputs});
  registry.reg(core, "Min", {op_min, cells_of_inputs});
  registry.reg(core, "Max", {op_max, cells_of_inputs});
  registry.reg(core, "Median", {op_median, cells_of_inputs});
  registry.reg(core, "WeightedSum", {op_weighted_sum, weighted_sum_rows});
  registry.reg(core, "WeightedAverage", {op_weighted_average, cells_of_inputs});
  registry.reg(core, "WeightedMedian", {op_weighted_median, cells_of_inputs});
  registry.reg(core, "MajorityVote", {op_majority_vote, cells_of_inputs});
  registry.reg(core, "WeightedMajorityVote", {op_weighted_majority_vote, cells_of_inputs});
  registry.reg(core, "SoftVote", {op_soft_vote, soft_vote_rows});
  registry.reg(core, "SAMMEVote", {op_samme_vote, cells_of_inputs, check_samme_vote});

  // Compute lives in a domain of its own; it is registered with the core family.
  registry.reg("zyvo.functions", "Compute", {op_compute, compute_rows, check_compute});
}

}  // namespace zyvo::rt::impl
