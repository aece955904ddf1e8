// Derive and Compute run through the registry in a one-node graph: the expression attribute,
// single and per-column evaluation, the result's shape and layout, and failures.
#include "runtime/ops/expression_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/expr/expr.h"
#include "runtime/ops/op_graph.h"
#include "support/expression_builders.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace expression_ops_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Wraps an expression tree as the attribute that Derive and Compute look up under "expr". The
// tests build trees with call, col and lit, send them through run into a one-node graph, then
// inspect the returned Status and the ValueStore. The cases pin down two modes: Derive evaluates
// the tree once per column when its first input has several columns, with the input's name bound
// to the current column; Compute, and Derive with no input or a one-column input, evaluate it
// once. Bad expressions come back as a Status, but unknown value names are thrown.
AttrVal expr_attr(ExprPtr expr) {
  AttrVal a;
  a.kind = AttrKind::EXPR;
  a.expr = std::move(expr);
  return a;
}

struct Operator {
  const char* domain;
  const char* op;
  // The full status text, which names the domain and operator and so differs between the two.
  const char* missing_message;
};
const Operator kDerive = {"zyvo.core", "Derive", "zyvo.core/Derive: missing 'expr' attribute"};
const Operator kCompute = {"zyvo.functions", "Compute",
                           "zyvo.functions/Compute: missing 'expr' attribute"};

// Takes the domain and operator name from op, so that one loop body can drive both operators. An
// unknown value name leaves this call as an exception, not as a Status, so a test that expects one
// needs its own try block.
Status run(const Operator& op, ValueStore& store, int n, std::vector<std::string> inputs,
           std::vector<std::string> outputs, Attrs attrs) {
  return run_op(store, n, op.domain, op.op, std::move(inputs), std::move(outputs),
                std::move(attrs));
}

// The attribute check has to come before the early success for an empty output list and before an
// input is read. The first case passes no names at all and must still fail; the last names an
// input that is not in the store, where a lookup would throw instead of returning this Status.
TEST(ExpressionOps, WithoutAnExpressionTheyFailBeforeAnythingElse) {
  // The kind is right but the tree is null, so checking the kind alone would not be enough.
  AttrVal empty_expr = expr_attr(nullptr);
  struct Case {
    const char* label;
    Attrs attrs;
    std::vector<std::string> inputs, outputs;
  } cases[] = {
      {"no attribute, no inputs or outputs", {}, {}, {}},
      {"no attribute", {}, {"x"}, {"out"}},
      {"an attribute of another kind", {{"expr", string_attr("add(x, 1)")}}, {"x"}, {"out"}},
      {"an expression attribute without a tree", {{"expr", empty_expr}}, {}, {"out"}},
      {"another attribute name", {{"expression", expr_attr(lit(1))}}, {"missing"}, {"out"}},
  };
  for (const Operator& op : {kDerive, kCompute}) {
    for (const Case& c : cases) {
      ValueStore store;
      store.values["x"] = Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6});
      const Status status = run(op, store, 2, c.inputs, c.outputs, c.attrs);
      EXPECT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT, op.missing_message))
          << op.op << ": " << c.label;
      EXPECT_FALSE(store.has("out")) << op.op << ": " << c.label;
    }
  }
}

// The result has as many columns as the first input in per-column mode, and one column otherwise.
// Inline SCALAR storage is expected only where a single evaluation covers one row.
TEST(ExpressionOps, ShapesAndLayoutsOfTheResult) {
  // Shared by several cases. Over x it is evaluated with the columns (1, 4), (2, 5) and (3, 6),
  // and the three results are interleaved into the rows 2, 4, 6 and 8, 10, 12.
  const ExprPtr doubled = call("multiply", {col("x"), lit(2)});
  struct Case {
    const char* label;
    Operator op;
    int n;
    std::vector<std::string> inputs;
    ExprPtr expr;
    int cols;
    TensorLayout layout;
    std::vector<double> expected;
  } cases[] = {
      {"Derive without inputs evaluates once",
       kDerive,
       2,
       {},
       call("add", {col("y"), lit(1)}),
       1,
       TensorLayout::DENSE,
       {11, 21}},
      {"Derive over one column evaluates once over the store",
       kDerive,
       2,
       {"one"},
       call("add", {col("one"), col("y")}),
       1,
       TensorLayout::DENSE,
       {17, 28}},
      {"Derive doubles each column of a [n, 3] input",
       kDerive,
       2,
       {"x"},
       doubled,
       3,
       TensorLayout::DENSE,
       {2, 4, 6, 8, 10, 12}},
      {"an expression without the input gives identical columns",
       kDerive,
       2,
       {"x"},
       col("y"),
       3,
       TensorLayout::DENSE,
       {10, 10, 10, 20, 20, 20}},
      {"Derive converts an INT64 input per column",
       kDerive,
       2,
       {"ints"},
       call("multiply", {col("ints"), lit(2)}),
       2,
       TensorLayout::DENSE,
       {-2, 6, 10, 14}},
      {"Derive reads a sparse input with its default",
       kDerive,
       2,
       {"sparse"},
       call("add", {col("sparse"), lit(1)}),
       3,
       TensorLayout::DENSE,
       {1.5, 5, 1.5, 1.5, 1.5, 9}},
      {"Derive reads only the first n rows",
       kDerive,
       1,
       {"x"},
       doubled,
       3,
       TensorLayout::DENSE,
       {2, 4, 6}},
      {"a 1 x 1 result of Derive is inline", kDerive, 1, {}, lit(4), 1, TensorLayout::SCALAR, {4}},
      {"a 1 x 1 result of Compute is inline",
       kCompute,
       1,
       {"not_a_value"},
       lit(4),
       1,
       TensorLayout::SCALAR,
       {4}},
      {"Compute ignores its inputs",
       kCompute,
       2,
       {"not_a_value", "x"},
       col("x"),
       1,
       TensorLayout::DENSE,
       {1, 4}},
      {"no rows", kDerive, 0, {"x"}, doubled, 3, TensorLayout::DENSE, {}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // Compute on col("x") yields 1, 4: outside per-column mode a reference to a wide value reads
    // its first column.
    store.values["x"] = Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6});
    store.values["y"] = Tensor::from_floats(2, 1, {10, 20});
    // One column does not start per-column mode. The tree is evaluated once against the store, so
    // "one" plus "y" gives 7 + 10 = 17 and 8 + 20 = 28.
    store.values["one"] = Tensor::from_floats(2, 1, {7, 8});
    store.values["ints"] = raw_tensor<int64_t>(DataType::INT64, 2, 2, {-1, 3, 5, 7});
    // Row 0 holds 4 in column 1 and row 1 holds 8 in column 2; the other cells read as the default
    // 0.5. Adding 1 therefore gives 1.5, 5, 1.5 and 1.5, 1.5, 9.
    store.values["sparse"] = Tensor::sparse_csr_f32(2, 3, {4, 8}, {1, 2}, {0, 1, 2}, 0.5f);
    store.values["out"] = Tensor::from_floats(1, 1, {-1});  // replaced
    // Two output names are passed, but an expression has one result: it goes to the first name and
    // the second stays unset.
    const Status status =
        run(c.op, store, c.n, c.inputs, {"out", "second"}, {{"expr", expr_attr(c.expr)}});
    ASSERT_TRUE(status.ok()) << c.label << ": " << status.message();
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
    // The row count comes from n, not from the input: n = 1 over the two-row x gives one row, and
    // n = 0 gives an empty result that still has 3 columns.
    EXPECT_EQ(out.rows, c.n) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    EXPECT_EQ(out.layout, c.layout) << c.label;
    expect_elements(out, c.expected, c.label);
    EXPECT_FALSE(store.has("second")) << c.label;
    // The per-column binding of the input lives only inside the evaluation.
    expect_elements(store.get("x"), {1, 2, 3, 4, 5, 6}, c.label);
  }
}

// Per-column mode stores a dense result even when n is 1, since there are three values to hold.
// The inline form belongs to 1 x 1 results.
TEST(ExpressionOps, PerColumnModeWithOneRowIsDense) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(1, 3, {1, 2, 3});
  const Status status =
      run(kDerive, store, 1, {"x"}, {"out"}, {{"expr", expr_attr(call("negate", {col("x")}))}});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(store.get("out").layout, TensorLayout::DENSE);
  expect_elements(store.get("out"), {-1, -2, -3}, "one row");
}

// Errors from the expression carry the evaluator's own text without an operator prefix, while a
// short input is reported under the operator's domain and name. Callers can tell the two apart by
// code as well: an unknown function is UNKNOWN_OPERATION, a wrong argument count INVALID_ARGUMENT.
TEST(ExpressionOps, FailuresStoreNothing) {
  struct Case {
    const char* label;
    Operator op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    ExprPtr expr;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"Derive, unknown function",
       kDerive,
       {},
       {"out"},
       call("nope", {lit(1)}),
       ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'nope'"},
      {"Derive per column, unknown function",
       kDerive,
       {"x"},
       {"out"},
       call("nope", {col("x")}),
       ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'nope'"},
      {"Compute, unknown function",
       kCompute,
       {},
       {"out"},
       call("nope"),
       ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'nope'"},
      {"Compute, too few arguments",
       kCompute,
       {},
       {"out"},
       call("add", {lit(1)}),
       ErrorCode::INVALID_ARGUMENT,
       "function 'add' expects 2 argument(s), got 1"},
      {"Derive per column, an input shorter than the run",
       kDerive,
       {"short"},
       {"out"},
       col("short"),
       ErrorCode::INVALID_ARGUMENT,
       "zyvo.core/Derive: input 'short' has 1 rows, expected 2"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6});
    // Two columns put Derive into per-column mode, and one row is too few for a run of 2.
    store.values["short"] = Tensor::from_floats(1, 2, {1, 2});
    const Status status = run(c.op, store, 2, c.inputs, c.outputs, {{"expr", expr_attr(c.expr)}});
    EXPECT_THAT(status, StatusIs(c.code, c.message)) << c.label;
    EXPECT_FALSE(store.has("out")) << c.label;
  }
}

// Given a valid expression, an empty output list is a success that stores nothing. A missing
// expression fails even then, so the order of the two checks matters.
TEST(ExpressionOps, WithoutOutputsNothingIsStored) {
  for (const Operator& op : {kDerive, kCompute}) {
    for (const std::vector<std::string>& inputs :
         {std::vector<std::string>{}, std::vector<std::string>{"x"}}) {
      ValueStore store;
      store.values["x"] = Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6});
      const Status status = run(op, store, 2, inputs, {}, {{"expr", expr_attr(col("x"))}});
      EXPECT_TRUE(status.ok()) << op.op << ": " << status.message();
      EXPECT_EQ(store.values.size(), 1u) << op.op;
    }
  }
}

// The first case uses a literal as its tree, so the throw can only come from Derive looking up its
// first input to count columns. The second has no inputs, so there the expression itself meets the
// unknown name.
TEST(ExpressionOps, UnknownNamesThrowTheValueStoreError) {
  struct Case {
    const char* label;
    std::vector<std::string> inputs;
    ExprPtr expr;
    const char* message;
  } cases[] = {
      {"Derive's first input", {"absent"}, lit(1), "zyvo: graph value 'absent' not found"},
      {"a column of the expression", {}, col("gone"), "zyvo: graph value 'gone' not found"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    try {
      (void)run(kDerive, store, 2, c.inputs, {"out"}, {{"expr", expr_attr(c.expr)}});
      ADD_FAILURE() << c.label << ": expected a throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.label;
    }
  }
}

}  // namespace
}  // namespace expression_ops_test
}  // namespace zyvo::rt::impl
