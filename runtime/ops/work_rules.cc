/*
 * Estimates the cost of running a node from its attributes and the sizes of what it reads, without
 * running it. A rule finds how large its constant tables or inputs are, takes a base cost and the
 * outputs from follow_inputs or, for expressions, from expression_runs, and adds its own steps on
 * top. Sums and products that grow with the data saturate, so an enormous run stays at the limit
 * instead of wrapping round to a cheap one. attach_work_rules puts the rules into registry entries
 * that already exist.
 */
#include "runtime/ops/work_rules.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "runtime/core/tensor_size.h"
#include "runtime/expr/expression_work.h"
#include "runtime/graph/user_function.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {
namespace {

// The constant the tensor-reference attribute `name` names, or null.
const Tensor* referenced_constant(const AttrMap& attrs, const WorkReads& reads,
                                  const std::string& name) {
  const AttrVal* ref = attr_of_kind(attrs, name, AttrKind::TENSOR_REF);
  // Null also covers a run without constants and, below, a reference the map does not hold, so
  // callers treat these like a missing table. A pointer that is found stays owned by the map.
  if (ref == nullptr || reads.constants == nullptr) return nullptr;
  const auto found = reads.constants->find(ref->tensor_ref);
  return found != reads.constants->end() ? found->second.get() : nullptr;
}

// The rows of the table `name` names, or of input `position` where a run takes it from there.
uint64_t table_rows(const AttrMap& attrs, const WorkReads& reads, const std::string& name,
                    size_t position) {
  // A constant wins over an input when both are there; with neither, the table counts zero rows.
  if (const Tensor* table = referenced_constant(attrs, reads, name)) return count_of(table->rows);
  return position < reads.inputs.size() ? count_of(reads.inputs[position].rows) : 0;
}

// Evaluations of `attrs`' expression, each over the run's rows in every block.
NodeWork expression_runs(const AttrMap& attrs, const WorkReads& reads, int64_t evaluations) {
  NodeWork work;
  const AttrVal* expr = attr_of_kind(attrs, "expr", AttrKind::EXPR);
  if (expr != nullptr && expr->expr) {
    const ExpressionWork one = expression_work(*expr->expr, UserFunctionContext::current());
    const uint64_t each_block = saturating_mul(count_of(evaluations), one.steps);
    // Each block repeats one.steps, while what over() adds for the rows is charged once per
    // evaluation, however many blocks there are. With 2 evaluations, 3 blocks, one.steps 5 and
    // over() giving 105, that is 3 * 10 + 2 * 100 = 230. The subtraction relies on over() giving
    // no less than one.steps.
    work.steps =
        saturating_add(saturating_mul(count_of(reads.blocks), each_block),
                       saturating_mul(count_of(evaluations), one.over(reads.rows) - one.steps));
  }
  // The output is counted even where there is no expression, so such a node still costs the making
  // of its numbers.
  const ValueWork out = numbers_work(reads.rows, evaluations);
  work.steps = saturating_add(work.steps, make_steps(out));
  work.outputs.push_back(out);
  return work;
}

}  // namespace

NodeWork derive_work(const AttrMap& attrs, const WorkReads& reads, size_t, uint64_t) {
  // A wide input 0 is evaluated column by column, each column copied out first.
  const ValueWork first = first_input(reads);
  // The floor of 1 keeps one evaluation counted where input 0 reports no columns; 5 columns count
  // 5.
  NodeWork work = expression_runs(attrs, reads, std::max<int64_t>(first.cols, 1));
  work.steps = saturating_add(work.steps, read_steps(first));
  return work;
}

NodeWork compute_work(const AttrMap& attrs, const WorkReads& reads, size_t, uint64_t) {
  return expression_runs(attrs, reads, 1);
}

NodeWork transcendental_cells_work(const AttrMap&, const WorkReads& reads, size_t n_outputs,
                                   uint64_t fixed_cols) {
  return follow_inputs(reads, n_outputs, fixed_cols, kPowerSteps);
}

NodeWork spline_work(const AttrMap& attrs, const WorkReads& reads, size_t n_outputs,
                     uint64_t fixed_cols) {
  const Tensor* table = referenced_constant(attrs, reads, "knots");
  const uint64_t knots = table != nullptr          ? value_work(*table).cells()
                         : reads.inputs.size() > 1 ? reads.inputs[1].cells()
                                                   : 0;
  // A degree above the knot count is held to it, and a negative one counts as 0. With 10 knots and
  // the default degree 3, a row costs 10 * (3 + 2) = 50 times kCellSteps.
  const uint64_t degree = std::min<uint64_t>(count_of(attr_i(attrs, "degree", 3)), knots);
  // Every cell's basis is the recursion over its column's knots: all of them, a row.
  NodeWork work = follow_inputs(reads, n_outputs, saturating_add(fixed_cols, knots));
  const uint64_t per_row = saturating_mul(saturating_mul(knots, degree + 2), kCellSteps);
  work.steps = saturating_add(work.steps, saturating_mul(count_of(reads.rows), per_row));
  return work;
}

NodeWork table_scan_work(const AttrMap& attrs, const WorkReads& reads, size_t n_outputs,
                         uint64_t fixed_cols) {
  uint64_t entries = 0;
  for (const auto& [name, attr] : attrs) {
    // Tables are found by the attribute's kind, so the rule needs to know no operator's table
    // names. A constant that two attributes refer to is counted twice.
    if (attr.kind != AttrKind::TENSOR_REF) continue;
    if (const Tensor* table = referenced_constant(attrs, reads, name)) {
      entries = saturating_add(entries, value_work(*table).cells());
    }
  }
  uint64_t cells = 0;
  for (size_t k = 0; k < reads.inputs.size(); ++k) {
    cells = saturating_add(cells, reads.inputs[k].cells());
    // Inputs after the first count on both sides, as cells and as entries. With 100 cells in input
    // 0, 20 in input 1 and a constant of 5, cells is 120 and entries 25, so the scan adds 3000
    // times kCellSteps.
    if (k > 0) entries = saturating_add(entries, reads.inputs[k].cells());  // tables as inputs
  }
  NodeWork work = follow_inputs(reads, n_outputs, fixed_cols);
  work.steps =
      saturating_add(work.steps, saturating_mul(saturating_mul(cells, entries), kCellSteps));
  return work;
}

NodeWork neighbour_work(const AttrMap& attrs, const WorkReads& reads, size_t n_outputs,
                        uint64_t fixed_cols) {
  const uint64_t training = table_rows(attrs, reads, "train_features", 1);
  // A pair's comparison and its place among the candidates; a radius search ranks every one.
  uint64_t per_pair = 2;
  if (attr_s(attrs, "neighbor_mode", "knn") == "radius") {
    // For 1000 training rows the bit width is 10, so a pair costs 2 + 20 = 22 steps and a row
    // 22000, against 2000 without the radius mode.
    per_pair = saturating_add(per_pair, 2 * static_cast<uint64_t>(std::bit_width(training)));
  }
  // The classes widen the fixed columns given to follow_inputs; a missing or negative n_classes
  // adds none.
  const uint64_t classes = count_of(attr_i(attrs, "n_classes", 0));
  NodeWork work = follow_inputs(reads, n_outputs, saturating_add(fixed_cols, classes));
  const uint64_t per_row = saturating_mul(training, per_pair);
  work.steps = saturating_add(work.steps, saturating_mul(count_of(reads.rows), per_row));
  return work;
}

NodeWork kernel_pca_work(const AttrMap& attrs, const WorkReads& reads, size_t n_outputs,
                         uint64_t fixed_cols) {
  const uint64_t samples = table_rows(attrs, reads, "fit_samples", 1);
  const std::string kernel = attr_s(attrs, "kernel", "rbf");
  // Any kernel name not listed here is charged like the default rbf. A linear kernel over 500
  // samples adds 500 * 2 = 1000 steps a row.
  const uint64_t function = kernel == "linear"                           ? 0
                            : kernel == "poly" || kernel == "polynomial" ? kPowerSteps
                                                                         : kExpSteps;
  NodeWork work = follow_inputs(reads, n_outputs, fixed_cols);
  const uint64_t per_row = saturating_mul(samples, 2 + function);
  work.steps = saturating_add(work.steps, saturating_mul(count_of(reads.rows), per_row));
  return work;
}

void attach_work_rules(OperatorRegistry& registry) {
  const std::pair<const char*, WorkRuleFn*> rules[] = {
      {"zyvo.core/Derive", derive_work},
      {"zyvo.functions/Compute", compute_work},
      {"zyvo.feature/PowerTransformer", transcendental_cells_work},
      {"zyvo.feature/QuantileTransformer", transcendental_cells_work},
      {"zyvo.feature/SplineTransformer", spline_work},
      {"zyvo.feature/Bucketizer", table_scan_work},
      {"zyvo.feature/Discretizer", table_scan_work},
      {"zyvo.feature/Discretize", table_scan_work},
      {"zyvo.feature/OneHotEncoder", table_scan_work},
      {"zyvo.feature/OneHotEncode", table_scan_work},
      {"zyvo.feature/OrdinalEncoder", table_scan_work},
      {"zyvo.feature/LabelEncoder", table_scan_work},
      {"zyvo.feature/LabelEncode", table_scan_work},
      {"zyvo.feature/LabelBinarizer", table_scan_work},
      {"zyvo.feature/MultiLabelBinarizer", table_scan_work},
      {"zyvo.feature/TargetEncoder", table_scan_work},
      {"zyvo.feature/NormContinuous", table_scan_work},
      {"zyvo.feature/NormDiscrete", table_scan_work},
      {"zyvo.feature/MapValues", table_scan_work},
      {"zyvo.feature/KNNImputer", neighbour_work},
      {"zyvo.ml/KNN", neighbour_work},
      {"zyvo.feature/KernelPCA", kernel_pca_work},
      {"zyvo.text/StringReplace", string_replace_work},
      {"zyvo.text/RegexReplace", regex_replace_work},
      {"zyvo.text/Tokenizer", tokenizer_work},
      {"zyvo.text/RegexTokenizer", regex_tokenizer_work},
      {"zyvo.text/NGram", ngram_work},
      {"zyvo.text/CountVectorizer", token_vector_work},
      {"zyvo.text/HashingVectorizer", token_vector_work},
      {"zyvo.text/Word2Vec", embedding_work},
  };
  for (const auto& [key, rule] : rules) {
    const std::string name = key;
    // Both names are cut around the first slash, so every key in the table needs one.
    const size_t slash = name.find('/');
    const OperatorEntry* entry = registry.entry(name.substr(0, slash), name.substr(slash + 1));
    // An operator that is not registered is skipped without an error, so a misspelt key or a call
    // made too early leaves it without its rule.
    if (entry == nullptr) continue;
    // The registry hands out a const entry, so a copy gets the rule and is registered under the
    // same names, carrying the entry's other fields along.
    OperatorEntry with_work = *entry;
    with_work.work = rule;
    registry.reg(name.substr(0, slash), name.substr(slash + 1), std::move(with_work));
  }
}

}  // namespace zyvo::rt::impl
