// User-function calls and name resolution of function applications.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/expr/expression_eval.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {
namespace {

ExprPtr lit(double d) {
  ScalarVal v;
  v.kind = ScalarKind::DOUBLE;
  v.d = d;
  return make_literal(v);
}
ExprPtr col(const std::string& name) { return make_column(name); }
ExprPtr call(const std::string& fn, std::vector<ExprPtr> args = {}) {
  return make_apply(fn, std::move(args));
}

UserFunction fn(std::vector<std::string> params, ExprPtr body) {
  return UserFunction{std::move(params), std::move(body)};
}

class UserFunctionCall : public ::testing::Test {
 protected:
  UserFunctionCall() : store_(&constants_) {
    constants_["c"] = std::make_shared<const Tensor>(Tensor::from_floats(2, 1, {-1, -2}));
    store_.values["x"] = Tensor::from_floats(2, 1, {100, 200});
    store_.values["y"] = Tensor::from_floats(2, 1, {10, 20});
  }

  ExprResult eval(const ExprPtr& expr) {
    UserFunctionContext context(functions_);
    return eval_expr(*expr, store_, 2);
  }

  UserFunctionMap functions_;
  ConstantMap constants_;
  ValueStore store_;
};

TEST_F(UserFunctionCall, BindsParametersAndSeesTheCallersValues) {
  functions_["id"] = fn({"x"}, col("x"));
  functions_["second"] = fn({"a", "b"}, col("b"));
  functions_["peek_y"] = fn({"x"}, col("y"));
  functions_["peek_c"] = fn({}, col("c"));
  functions_["rebound"] = fn({"x", "x"}, col("x"));
  functions_["chain"] = fn({"v"}, call("id", {col("v")}));
  functions_["seven"] = fn({}, lit(7));
  functions_["no_body"] = fn({}, nullptr);
  struct Case {
    const char* label;
    ExprPtr expr;
    std::vector<float> expected;
  } cases[] = {
      {"a parameter hides the graph value of its name", call("id", {lit(1)}), {1, 1}},
      {"an argument reads the caller's value", call("id", {col("x")}), {100, 200}},
      {"parameters bind in order", call("second", {lit(1), lit(2)}), {2, 2}},
      {"the body sees the caller's values", call("peek_y", {lit(1)}), {10, 20}},
      {"the body sees the constants", call("peek_c"), {-1, -2}},
      {"a repeated parameter takes the later argument", call("rebound", {lit(1), lit(2)}), {2, 2}},
      {"functions call functions", call("chain", {col("y")}), {10, 20}},
      {"no parameters", call("seven"), {7, 7}},
      {"a function without a body gives zero", call("no_body"), {0, 0}},
  };
  for (const Case& c : cases) {
    const ExprResult result = eval(c.expr);
    ASSERT_EQ(result.index(), 0u) << c.label << ": " << std::get<1>(result).message();
    EXPECT_EQ(std::get<0>(result), c.expected) << c.label;
  }
}

TEST_F(UserFunctionCall, FailuresCarryTheirCodeAndMessage) {
  functions_["first"] = fn({"a", "b"}, col("a"));
  functions_["id"] = fn({"x"}, col("x"));
  struct Case {
    const char* label;
    ExprPtr expr;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"wrong argument count", call("first", {lit(1), lit(2), lit(3)}), ErrorCode::INVALID_ARGUMENT,
       "function 'first' expects 2 argument(s), got 3"},
      {"unknown name", call("no_such_fn", {lit(1)}), ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'no_such_fn'"},
      {"a user function is found only under its exact name", call("zyvo.functions.id", {lit(1)}),
       ErrorCode::UNKNOWN_OPERATION, "unknown expression function 'zyvo.functions.id'"},
      {"a failing argument wins over the unknown outer name, later arguments unevaluated",
       call("outer_unknown", {call("inner_unknown"), col("not_a_value")}),
       ErrorCode::UNKNOWN_OPERATION, "unknown expression function 'inner_unknown'"},
      {"a failing body is returned unchanged", call("id", {call("first", {lit(1)})}),
       ErrorCode::INVALID_ARGUMENT, "function 'first' expects 2 argument(s), got 1"},
  };
  for (const Case& c : cases) {
    const ExprResult result = eval(c.expr);
    ASSERT_EQ(result.index(), 1u) << c.label;
    EXPECT_EQ(std::get<1>(result).code(), c.code) << c.label;
    EXPECT_EQ(std::get<1>(result).message(), c.message) << c.label;
  }
}

TEST_F(UserFunctionCall, WithoutAContextNoUserFunctionIsVisible) {
  functions_["id"] = fn({"x"}, col("x"));
  const ExprResult result = eval_expr(*call("id", {lit(1)}), store_, 2);
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result).message(), "unknown expression function 'id'");
}

TEST_F(UserFunctionCall, UnknownColumnInsideABodyThrows) {
  functions_["bad"] = fn({}, col("nope"));
  try {
    eval(call("bad"));
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zyvo: graph value 'nope' not found");
  }
}

// f0(v) = f1(v), ..., f<depth-1>(v) = v: `depth` nested user-function calls, ending in `last`.
void add_chain(UserFunctionMap& functions, int depth, ExprPtr last) {
  for (int i = 0; i < depth; ++i) {
    const bool end = i == depth - 1;
    functions["f" + std::to_string(i)] =
        fn({"v"}, end ? last : call("f" + std::to_string(i + 1), {col("v")}));
  }
}

TEST_F(UserFunctionCall, NestingIsBoundedAt256Calls) {
  UserFunctionMap deepest;
  add_chain(deepest, 256, col("v"));
  UserFunctionMap too_deep;
  add_chain(too_deep, 257, col("v"));
  UserFunctionMap throwing;
  add_chain(throwing, 200, col("nope"));
  UserFunctionMap recursive;
  recursive["loop"] = fn({"v"}, call("loop", {col("v")}));
  recursive["ping"] = fn({"v"}, call("pong", {col("v")}));
  recursive["pong"] = fn({"v"}, call("ping", {col("v")}));

  auto run = [&](const UserFunctionMap& functions, const std::string& entry) {
    UserFunctionContext context(functions);
    return eval_expr(*call(entry, {lit(3)}), store_, 2);
  };
  auto expect_depth_failure = [&](const UserFunctionMap& functions, const std::string& entry,
                                  const std::string& failing) {
    const ExprResult result = run(functions, entry);
    ASSERT_EQ(result.index(), 1u) << entry;
    EXPECT_EQ(std::get<1>(result).code(), ErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(std::get<1>(result).message(),
              "function '" + failing + "': user-function calls nested deeper than 256");
  };

  expect_depth_failure(too_deep, "f0", "f256");
  expect_depth_failure(recursive, "loop", "loop");
  expect_depth_failure(recursive, "ping", "ping");
  EXPECT_THROW(run(throwing, "f0"), std::runtime_error);
  // Neither a failure nor an exception leaves calls counted: the deepest allowed chain still runs.
  for (int round = 0; round < 2; ++round) {
    const ExprResult result = run(deepest, "f0");
    ASSERT_EQ(result.index(), 0u) << std::get<1>(result).message();
    EXPECT_EQ(std::get<0>(result), std::vector<float>({3, 3}));
  }
}

TEST_F(UserFunctionCall, DeepBodiesCallingEachOtherAreBoundedAcrossCalls) {
  // g<i>(v) = id(id(...id(g<i+1>(v))...)) with `wraps` identities: every body and the chain of
  // calls stay within their own bounds, but together they would open far more levels at once.
  auto chain = [](int calls, int wraps) {
    UserFunctionMap functions;
    functions["id"] = fn({"v"}, col("v"));
    for (int i = 0; i < calls; ++i) {
      ExprPtr body = i == calls - 1 ? col("v") : call("g" + std::to_string(i + 1), {col("v")});
      for (int w = 0; w < wraps; ++w) body = call("id", {body});
      functions["g" + std::to_string(i)] = fn({"v"}, body);
    }
    return functions;
  };
  const UserFunctionMap shallow = chain(100, 8);
  const UserFunctionMap deep = chain(200, 100);
  auto run = [&](const UserFunctionMap& functions) {
    UserFunctionContext context(functions);
    return eval_expr(*call("g0", {lit(6)}), store_, 2);
  };
  for (int round = 0; round < 2; ++round) {
    const ExprResult refused = run(deep);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused).code(), ErrorCode::INVALID_ARGUMENT);
    EXPECT_EQ(std::get<1>(refused).message(),
              "expression evaluation nested deeper than 1024 levels across user-function calls");
    const ExprResult allowed = run(shallow);
    ASSERT_EQ(allowed.index(), 0u) << std::get<1>(allowed).message();
    EXPECT_EQ(std::get<0>(allowed), std::vector<float>({6, 6}));
  }
}

}  // namespace
}  // namespace zyvo::rt::impl
