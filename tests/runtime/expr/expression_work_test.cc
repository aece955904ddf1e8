// The load-time count of an expression's work: every node it evaluates, each user-function call
// with its body as often as it is called, and the rows of the built-ins that call the math
// library at their own weight. The calls it counts are the calls an evaluation makes.
#include "runtime/expr/expression_work.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/expr/expression_eval.h"
#include "runtime/expr/function_resolution.h"
#include "runtime/expr/function_table.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"
#include "support/expression_builders.h"

namespace zyvo::rt::impl {
namespace expression_work_test {
namespace {

using testing::call;
using testing::col;
using testing::lit;
using testing::user_function;

constexpr uint64_t kNode = kExprNodeSteps;
constexpr uint64_t kRow = kExprRowSteps;
constexpr uint64_t kLibraryRow = kExprLibraryRowSteps;

// d<k>(v) = add(d<k-1>(v), d<k-1>(v)), d0(v) = v: 2^(k+1) - 1 calls for d<k>(x).
UserFunctionMap doubling(int depth) {
  UserFunctionMap functions;
  functions["d0"] = user_function({"v"}, col("v"));
  for (int k = 1; k <= depth; ++k) {
    const std::string inner = "d" + std::to_string(k - 1);
    functions["d" + std::to_string(k)] =
        user_function({"v"}, call("add", {call(inner, {col("v")}), call(inner, {col("v")})}));
  }
  return functions;
}

TEST(ExpressionWork, CountsEveryNodeAndEachCallWithItsBody) {
  UserFunctionMap functions = doubling(3);
  functions["e"] = user_function({"a", "b"}, call("exp", {col("a")}));
  functions["loop"] = user_function({"v"}, call("loop", {col("v")}));
  const struct {
    const char* label;
    ExprPtr expr;
    ExpressionWork expected;
  } cases[] = {
      {"a column", col("x"), {kNode, kRow, 0}},
      {"arithmetic", call("add", {col("x"), lit(1)}), {3 * kNode, 3 * kRow, 0}},
      {"a library call", call("pow", {col("x"), lit(2)}), {3 * kNode, 2 * kRow + kLibraryRow, 0}},
      {"a special form", call("if", {col("x"), lit(1), lit(2)}), {4 * kNode, 4 * kRow, 0}},
      {"a string function", call("upper", {col("x")}), {2 * kNode, 2 * kRow, 0}},
      // The application and its two arguments; the call, its two bound arguments; the body.
      {"a call",
       call("e", {col("x"), lit(1)}),
       {3 * kNode + kUserCallSteps + 2 * kNode, 3 * kRow + 2 * kRow + kRow + kLibraryRow, 1}},
      // d3(x): 15 calls; each call's application, its argument and its bound argument, and the
      // eight d0 bodies' column and the seven additions.
      {"fifteen calls of one body each",
       call("d3", {col("x")}),
       {15 * (2 * kNode + kUserCallSteps) + 8 * kNode + 7 * kNode, 15 * 3 * kRow + 15 * kRow, 15}},
      // A function that calls itself, which the load refuses, counts its application only.
      {"a call of itself", call("loop", {col("x")}), {4 * kNode + 2 * kUserCallSteps, 6 * kRow, 2}},
  };
  for (const auto& c : cases) {
    const ExpressionWork work = expression_work(*c.expr, &functions);
    EXPECT_EQ(work.steps, c.expected.steps) << c.label;
    EXPECT_EQ(work.per_row, c.expected.per_row) << c.label;
    EXPECT_EQ(work.calls, c.expected.calls) << c.label;
    EXPECT_EQ(work.over(10), c.expected.steps + 10 * c.expected.per_row) << c.label;
  }
}

// Evaluation refuses an expression past 65,536 user-function calls; the count refuses the same
// ones, and counts 2^41 - 1 calls without making them.
TEST(ExpressionWork, CallsAreTheCallsAnEvaluationMakes) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(1, 1, {0.5f});
  for (const int depth : {3, 14, 15, 16, 40}) {
    const UserFunctionMap functions = doubling(depth);
    const ExprPtr expr = call("d" + std::to_string(depth), {col("x")});
    const ExpressionWork work = expression_work(*expr, &functions);
    EXPECT_EQ(work.calls, (uint64_t{2} << depth) - 1) << depth;
    const UserFunctionContext context(functions);
    const bool runs = eval_expr(*expr, store, 1).index() == 0;
    EXPECT_EQ(runs, work.calls <= 65536) << depth;
    EXPECT_EQ(check_function_names(*expr, functions).ok(), runs) << depth;
  }
}

TEST(ExpressionWork, TreesDeeperThanAnEvaluationCountAsTheMostThereIs) {
  ExprPtr deep = col("x");
  for (int k = 0; k < 2000; ++k) deep = call("neg", {deep});
  const ExpressionWork work = expression_work(*deep, nullptr);
  EXPECT_EQ(work.over(1), std::numeric_limits<uint64_t>::max());
}

TEST(ExpressionWork, TheLibraryCallsAreBuiltIns) {
  for (const std::string_view name : math_library_functions()) {
    EXPECT_NE(find_builtin_function(name), nullptr) << name;
    EXPECT_TRUE(calls_math_library(name)) << name;
  }
  EXPECT_FALSE(calls_math_library("add"));
  EXPECT_FALSE(calls_math_library("sqrt"));
}

}  // namespace
}  // namespace expression_work_test
}  // namespace zyvo::rt::impl
