#include "runtime/ops/expression_ops.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/expr/expression_eval.h"
#include "runtime/expr/expression_rows.h"
#include "runtime/expr/function_resolution.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kDerive = "zyvo.core/Derive";
constexpr std::string_view kCompute = "zyvo.functions/Compute";

const Expr* expression_of(const AttrMap& attrs) {
  const AttrVal* a = attr_of_kind(attrs, "expr", AttrKind::EXPR);
  return a != nullptr ? a->expr.get() : nullptr;
}

Status missing_expression(std::string_view op_name) {
  return op_error(op_name, "missing 'expr' attribute");
}

// One evaluation over the store, stored as [n, 1] under outputs[0] when there is one.
Status evaluate_once(const Expr& expr, ValueStore& store, int n,
                     const std::vector<std::string>& outputs) {
  ExprResult result = eval_expr(expr, store, n);
  if (result.index() != 0) return std::get<1>(std::move(result));
  Tensor values = Tensor::from_floats(n, 1, std::get<0>(std::move(result)));
  if (!outputs.empty()) store.values[outputs[0]] = std::move(values);
  return Status();
}

// One evaluation per column of `input`, with the input's name bound to that column alone.
Status evaluate_per_column(const Expr& expr, ValueStore& store, int n,
                           const std::string& input_name, const Tensor& input,
                           const std::vector<std::string>& outputs) {
  if (Status s = require_rows(kDerive, input_name, input, n); !s.ok()) return s;
  const Float32Elements elements(input);
  const int columns = elements.cols();
  const size_t rows = static_cast<size_t>(n);
  Tensor result(n, columns, 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int c = 0; c < columns; ++c) {
    std::vector<float> column(rows);
    for (size_t r = 0; r < rows; ++r) column[r] = elements.at(static_cast<int64_t>(r), c);
    ValueStore child(&store);
    child.values[input_name] = Tensor::from_floats(n, 1, std::move(column));
    ExprResult values = eval_expr(expr, child, n);
    if (values.index() != 0) return std::get<1>(std::move(values));
    const std::vector<float>& computed = std::get<0>(values);
    for (size_t r = 0; r < rows; ++r) out[r * static_cast<size_t>(columns) + c] = computed[r];
  }
  if (!outputs.empty()) store.values[outputs[0]] = std::move(result);
  return Status();
}

// Every run evaluates the whole expression (each application evaluates all its arguments), so a
// name that resolves to nothing anywhere in it, or in a user function it calls, fails every run.
Status check_expression(std::string_view op_name, const CheckContext& node) {
  const Expr* expr = expression_of(node.attrs);
  if (expr == nullptr) return missing_expression(op_name);
  if (node.functions == nullptr) return Status();
  return check_function_names(*expr, *node.functions);
}

// The law of a value of `columns` columns (-1: not known) computed from the node's expression
// over the scope it runs in: one row per row where the expression's value is (or is the same in
// every row), not known otherwise (a function that reads an argument's first row, as
// "leaky_relu" its slope, over a value that changes from row to row, makes each row depend on
// the run's first row: a block's or a merged batch's, not the request's).
RowLaw expression_law(const AttrMap& attrs, const NodeReads& reads, int columns) {
  const Expr* expr = expression_of(attrs);
  if (expr == nullptr || reads.scope == nullptr) return RowLaw::unknown();
  const RowLawScope& scope = *reads.scope;
  const ValueRows rows = expression_rows(
      *expr, [&scope](const std::string& name) { return scope.find(name); }, scope.functions());
  return rows == ValueRows::kUnknown ? RowLaw::unknown() : RowLaw::per_row(columns);
}

}  // namespace

Status check_derive(const CheckContext& node) { return check_expression(kDerive, node); }

Status check_compute(const CheckContext& node) { return check_expression(kCompute, node); }

Status op_derive(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (Status s = check_derive(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const Expr* expr = expression_of(attrs);  // not null: checked
  if (!inputs.empty()) {
    // Looked up even in single mode, so that a missing input fails the same way in both.
    const Tensor& input = store.get(inputs[0]);
    if (input.cols > 1) return evaluate_per_column(*expr, store, n_rows, inputs[0], input, outputs);
  }
  return evaluate_once(*expr, store, n_rows, outputs);
}

Status op_compute(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, const AttrMap& attrs) {
  // The inputs are not read.
  if (Status s = check_compute(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  return evaluate_once(*expression_of(attrs), store, n_rows, outputs);
}

std::optional<RowLaw> derive_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  if (k > 0) return std::nullopt;
  // inputs[0] alone is read (a wide one column by column, each column under its name, which the
  // expression then reads as it reads the input: with the input's law); further inputs are not.
  if (reads.inputs.empty()) return expression_law(attrs, reads, 1);
  const std::optional<RowLaw>& input = reads.inputs[0];
  if (!input || !(input->is_per_row() || input->is_one_cell())) return RowLaw::unknown();
  const int columns = input->is_one_cell() ? 1 : input->cols;
  return expression_law(attrs, reads, columns < 0 ? -1 : std::max(columns, 1));
}

std::optional<RowLaw> compute_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  if (k > 0) return std::nullopt;
  return expression_law(attrs, reads, 1);
}

}  // namespace zyvo::rt::impl
