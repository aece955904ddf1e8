// User-function calls and name resolution of function applications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/expr/expression_eval.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"
#include "support/expression_builders.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace function_apply_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using testing::call;
using testing::col;
using testing::lit;

// Builds a literal of kind STRING, which gives the string-function cases an argument that is text
// rather than a number.
ExprPtr text(const std::string& s) {
  ScalarVal v;
  v.kind = ScalarKind::STRING;
  v.s = s;
  return make_literal(v);
}

// Marks the rows expected to be NaN. NaN compares unequal to itself, so an expectation holding it
// has to go through expect_values, which tests such rows with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

UserFunction fn(std::vector<std::string> params, ExprPtr body) {
  return testing::user_function(std::move(params), std::move(body));
}

// Evaluates over two rows, with the user functions, the constants and the graph values held as
// separate members. Each test fills functions_ first and then evaluates, since a call is resolved
// against the map as it stands at that moment.
class UserFunctionCall : public ::testing::Test {
 protected:
  // The store gets the address of constants_, so the entry added in the body belongs to the same
  // map the store was given. Constants are negative, x is in the hundreds and y in the tens, so a
  // wrong binding shows in the result which source was read.
  UserFunctionCall() : store_(&constants_) {
    constants_["c"] = std::make_shared<const Tensor>(Tensor::from_floats(2, 1, {-1, -2}));
    store_.values["x"] = Tensor::from_floats(2, 1, {100, 200});
    store_.values["y"] = Tensor::from_floats(2, 1, {10, 20});
  }

  // Makes functions_ current for one evaluation. The row count of 2 matches the tensors set up in
  // the constructor.
  ExprResult eval(const ExprPtr& expr) {
    // This has to be a named local: an unnamed temporary would be destroyed at the end of its own
    // statement, before eval_expr runs, and user functions would then be unknown.
    UserFunctionContext context(functions_);
    return eval_expr(*expr, store_, 2);
  }

  UserFunctionMap functions_;
  // Declared before store_, which holds its address: members are built in declaration order and
  // destroyed in reverse, so the map outlives the store.
  ConstantMap constants_;
  ValueStore store_;
};

TEST_F(UserFunctionCall, BindsParametersAndSeesTheCallersValues) {
  // The parameter deliberately shares its name with the graph value x. Called with 1, the body
  // must yield {1, 1}; {100, 200} would mean that the graph value had won over the parameter.
  functions_["id"] = fn({"x"}, col("x"));
  functions_["second"] = fn({"a", "b"}, col("b"));
  functions_["peek_y"] = fn({"x"}, col("y"));
  functions_["peek_c"] = fn({}, col("c"));
  functions_["rebound"] = fn({"x", "x"}, col("x"));
  // The argument passes through two bindings: y = {10, 20} becomes v here, then x inside id, and
  // comes back unchanged.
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
    // Alternative 0 holds the values and alternative 1 the status. The check must stop the test on
    // a failure, because std::get<0> on the other alternative throws. The message operand is
    // evaluated only when the assertion fails, so reading alternative 1 there is valid.
    ASSERT_EQ(result.index(), 0u) << c.label << ": " << std::get<1>(result).message();
    EXPECT_EQ(std::get<0>(result), c.expected) << c.label;
  }
}

TEST_F(UserFunctionCall, FailuresCarryTheirCodeAndMessage) {
  functions_["first"] = fn({"a", "b"}, col("a"));
  functions_["id"] = fn({"x"}, col("x"));
  // The message is compared as well as the code, since several cases share a code and only the
  // text tells which function failed. In the case of the unevaluated later argument, not_a_value
  // is a missing column: evaluating it would throw instead of returning a status, so the expected
  // status also proves that evaluation stopped at the first argument.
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
    EXPECT_THAT(std::get<1>(result), StatusIs(c.code, c.message)) << c.label;
  }
}

TEST_F(UserFunctionCall, WithoutAContextNoUserFunctionIsVisible) {
  functions_["id"] = fn({"x"}, col("x"));
  // Calls eval_expr directly instead of the fixture's eval, which would create a context. Filling
  // functions_ alone does not make its names resolvable.
  const ExprResult result = eval_expr(*call("id", {lit(1)}), store_, 2);
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result).message(), "unknown expression function 'id'");
}

// A missing graph value is reported by an exception, not by the status alternative of ExprResult,
// so callers have to be ready for both ways of failing.
TEST_F(UserFunctionCall, UnknownColumnInsideABodyThrows) {
  functions_["bad"] = fn({}, col("nope"));
  try {
    eval(call("bad"));
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(e.what(), "zyvo: graph value 'nope' not found");
  }
}

// Special forms, string functions, built-ins and user functions, in that order, by name and
// argument count.
class NameResolution : public ::testing::Test {
 protected:
  // Uses three rows. The slope differs from row to row so that reading only its first row can be
  // told apart: -2 * 0.5 gives -1 everywhere, while a row-by-row slope would give -1, -4, -6.
  NameResolution() {
    store_.values["x"] = Tensor::from_floats(3, 1, {-2, -2, -2});
    store_.values["slope"] = Tensor::from_floats(3, 1, {0.5f, 2, 3});
    store_.values["s"] = Tensor::from_floats(3, 1, {1, 2, 3});
    // User functions under built-in, string-function and special-form names.
    functions_["add"] = fn({"a", "b"}, lit(99));
    // The constant 99 appears in no expected result, so a call that wrongly reaches this function
    // instead of the string function, which gives NaN, is noticed.
    functions_["upper"] = fn({"a"}, lit(99));
    // Takes two parameters, a count the special form refuses. if(1, 2) therefore lands here and
    // returns its second argument, 2, while if with three arguments stays with the special form.
    functions_["if"] = fn({"a", "b"}, col("b"));
    functions_["f"] = fn({"v"}, col("v"));
  }

  // The default of 3 matches the stored tensors. Passing 0 asks for no rows while the store keeps
  // its three-row values.
  ExprResult eval(const ExprPtr& expr, int n = 3) {
    UserFunctionContext context(functions_);
    return eval_expr(*expr, store_, n);
  }

  UserFunctionMap functions_;
  ValueStore store_;
};

// Compares row by row, treating NaN as equal to NaN and +0 as different from -0. The ASSERT macros
// return from this helper only, so a caller looping over cases goes on to the next one after a
// failure.
void expect_values(const ExprResult& result, const std::vector<float>& expected,
                   const std::string& label) {
  ASSERT_EQ(result.index(), 0u) << label << ": " << std::get<1>(result).message();
  const std::vector<float>& values = std::get<0>(result);
  // Has to stop here on a mismatch, because the loop below indexes values by the length of
  // expected.
  ASSERT_EQ(values.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      // Any NaN is accepted; its sign and payload are not compared.
      EXPECT_TRUE(std::isnan(values[i])) << label << " row " << i;
    } else {
      EXPECT_EQ(values[i], expected[i]) << label << " row " << i;
      // -0 and +0 compare equal, so the sign needs its own check. Without it, the case that
      // leaky_relu keeps -0 would also pass with +0.
      EXPECT_EQ(std::signbit(values[i]), std::signbit(expected[i])) << label << " row " << i;
    }
  }
}

TEST_F(NameResolution, ValuesByNameAndArgumentCount) {
  // The expected values are chosen so that the resolved candidate can be read off them: add(1, 2)
  // is 3 from the built-in but 99 from the user function, and leaky_relu(-2) without a slope is
  // -0.02, which fixes the default slope at 0.01.
  struct Case {
    const char* label;
    ExprPtr expr;
    std::vector<float> expected;
  } cases[] = {
      {"the prefix reaches the built-ins", call("zyvo.functions.add", {lit(1), lit(2)}), {3, 3, 3}},
      {"the prefix reaches the special forms",
       call("zyvo.functions.if", {lit(0), lit(1), lit(2)}),
       {2, 2, 2}},
      {"if: a NaN condition is true", call("if", {lit(NAN), lit(1), lit(2)}), {1, 1, 1}},
      {"if: -0 is false", call("if", {lit(-0.0), lit(1), lit(2)}), {2, 2, 2}},
      {"clamp: a NaN value gives the lower bound",
       call("clamp", {lit(NAN), lit(0), lit(1)}),
       {0, 0, 0}},
      {"clamp: above", call("clamp", {lit(5), lit(0), lit(1)}), {1, 1, 1}},
      {"clamp: below", call("clamp", {lit(-5), lit(0), lit(1)}), {0, 0, 0}},
      {"clamp: a NaN lower bound gives NaN",
       call("clamp", {lit(0.5), lit(NAN), lit(1)}),
       {kNaN, kNaN, kNaN}},
      {"clamp: a NaN upper bound bounds from below only",
       call("clamp", {lit(5), lit(0), lit(NAN)}),
       {5, 5, 5}},
      {"coalesce of nothing", call("coalesce"), {kNaN, kNaN, kNaN}},
      {"coalesce takes the first present value",
       call("coalesce", {lit(NAN), lit(2), lit(3)}),
       {2, 2, 2}},
      {"coalesce of missing values only",
       call("coalesce", {lit(NAN), lit(NAN)}),
       {kNaN, kNaN, kNaN}},
      {"leaky_relu with the default slope",
       call("leaky_relu", {lit(-2)}),
       {-0.02f, -0.02f, -0.02f}},
      {"leaky_relu with a slope", call("leaky_relu", {lit(-2), lit(0.5)}), {-1, -1, -1}},
      {"leaky_relu reads the slope from the first row",
       call("leaky_relu", {col("x"), col("slope")}),
       {-1, -1, -1}},
      {"leaky_relu ignores further arguments",
       call("leaky_relu", {lit(3), lit(0.5), lit(7)}),
       {3, 3, 3}},
      {"leaky_relu keeps -0", call("leaky_relu", {lit(-0.0)}), {-0.0f, -0.0f, -0.0f}},
      {"fill_missing", call("fill_missing", {lit(NAN), lit(7)}), {7, 7, 7}},
      {"replace_missing keeps a present value",
       call("replace_missing", {lit(3), lit(7)}),
       {3, 3, 3}},
      {"a string function of a string", call("upper", {text("abc")}), {kNaN, kNaN, kNaN}},
      {"a string function of columns",
       call("concat", {col("s"), col("s"), col("s")}),
       {kNaN, kNaN, kNaN}},
      {"a prefixed string function", call("zyvo.functions.nvl2"), {kNaN, kNaN, kNaN}},
      {"a user function named after a built-in is never called",
       call("add", {lit(1), lit(2)}),
       {3, 3, 3}},
      {"a user function named after a special form takes the counts it refuses",
       call("if", {lit(1), lit(2)}),
       {2, 2, 2}},
      {"a user function is found under its exact name", call("f", {lit(4)}), {4, 4, 4}},
  };
  for (const Case& c : cases) expect_values(eval(c.expr), c.expected, c.label);
}

TEST_F(NameResolution, FailuresByNameAndArgumentCount) {
  // The fixture's two-parameter user function would otherwise accept if(1, 2) and return 2. With
  // it removed, a count the special form refuses has nothing left to match, and the name is
  // reported as unknown.
  functions_.erase("if");
  struct Case {
    const char* label;
    ExprPtr expr;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"the prefix alone names nothing", call("zyvo.functions.", {lit(1)}),
       ErrorCode::UNKNOWN_OPERATION, "unknown expression function 'zyvo.functions.'"},
      {"the prefix is stripped only at the start", call("my.zyvo.functions.add", {lit(1), lit(2)}),
       ErrorCode::UNKNOWN_OPERATION, "unknown expression function 'my.zyvo.functions.add'"},
      {"if with two arguments", call("if", {lit(1), lit(2)}), ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'if'"},
      {"leaky_relu with no arguments", call("leaky_relu"), ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'leaky_relu'"},
      {"fill_missing with three arguments", call("fill_missing", {lit(1), lit(2), lit(3)}),
       ErrorCode::UNKNOWN_OPERATION, "unknown expression function 'fill_missing'"},
      {"clamp with four arguments, prefixed",
       call("zyvo.functions.clamp", {lit(1), lit(2), lit(3), lit(4)}), ErrorCode::UNKNOWN_OPERATION,
       "unknown expression function 'zyvo.functions.clamp'"},
      {"a built-in with too few arguments", call("add", {lit(1)}), ErrorCode::INVALID_ARGUMENT,
       "function 'add' expects 2 argument(s), got 1"},
      {"a failing argument wins over an unknown name", call("nope", {call("exp")}),
       ErrorCode::INVALID_ARGUMENT, "function 'exp' expects 1 argument(s), got 0"},
      {"a failing argument wins over a special form", call("if", {call("nope"), lit(1), lit(2)}),
       ErrorCode::UNKNOWN_OPERATION, "unknown expression function 'nope'"},
  };
  for (const Case& c : cases) {
    const ExprResult result = eval(c.expr);
    // Stops before std::get<1>, which throws if the evaluation unexpectedly succeeded.
    ASSERT_EQ(result.index(), 1u) << c.label;
    EXPECT_THAT(std::get<1>(result), StatusIs(c.code, c.message)) << c.label;
  }
}

TEST_F(NameResolution, NoRowsGiveEmptyResultsForEveryForm) {
  // The slope of leaky_relu is read from a first row that does not exist: it is never read.
  const ExprPtr forms[] = {
      call("if", {lit(1), lit(2), lit(3)}),
      call("clamp", {lit(1), lit(2), lit(3)}),
      call("coalesce"),
      call("leaky_relu", {col("x"), col("slope")}),
      call("fill_missing", {lit(1), lit(2)}),
      call("upper"),
      call("zyvo.functions.add", {lit(1), lit(2)}),
      call("f", {lit(1)}),
  };
  // With an empty expectation, expect_values checks that evaluation succeeded and that the result
  // has no elements; its row loop does not run.
  for (const ExprPtr& form : forms) expect_values(eval(form, 0), {}, "no rows");
}

// f0(v) = f1(v), ..., f<depth-1>(v) = v: `depth` nested user-function calls, ending in `last`.
void add_chain(UserFunctionMap& functions, int depth, ExprPtr last) {
  for (int i = 0; i < depth; ++i) {
    // The last function gets `last` as its body instead of a further call. With depth 2, f0 calls
    // f1 and f1 evaluates `last`, so entering at f0 opens exactly `depth` calls.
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
  // 200 calls stay below the limit of 256, so evaluation reaches the missing column and throws
  // with all of them open. If unwinding left them counted, the 256-call chain run afterwards would
  // exceed the limit.
  UserFunctionMap throwing;
  add_chain(throwing, 200, col("nope"));
  UserFunctionMap recursive;
  recursive["loop"] = fn({"v"}, call("loop", {col("v")}));
  recursive["ping"] = fn({"v"}, call("pong", {col("v")}));
  recursive["pong"] = fn({"v"}, call("ping", {col("v")}));

  // Each run creates its own context but uses the same store. The entry function receives 3, which
  // a chain ending in v must return in both rows.
  auto run = [&](const UserFunctionMap& functions, const std::string& entry) {
    UserFunctionContext context(functions);
    return eval_expr(*call(entry, {lit(3)}), store_, 2);
  };
  // `failing` names the function whose call is refused, which is the 257th to be opened and not
  // necessarily the entry.
  auto expect_depth_failure = [&](const UserFunctionMap& functions, const std::string& entry,
                                  const std::string& failing) {
    const ExprResult result = run(functions, entry);
    ASSERT_EQ(result.index(), 1u) << entry;
    EXPECT_THAT(std::get<1>(result),
                StatusIs(ErrorCode::INVALID_ARGUMENT,
                         "function '" + failing + "': user-function calls nested deeper than 256"));
  };

  // Numbering starts at f0, so f255 is the 256th open call and f256 the 257th, the first one
  // refused.
  expect_depth_failure(too_deep, "f0", "f256");
  expect_depth_failure(recursive, "loop", "loop");
  // ping takes the odd-numbered calls and pong the even ones. Call 257 is odd, so the refusal
  // names ping.
  expect_depth_failure(recursive, "ping", "ping");
  EXPECT_THROW(run(throwing, "f0"), std::runtime_error);
  // Neither a failure nor an exception leaves calls counted: the deepest allowed chain still runs.
  for (int round = 0; round < 2; ++round) {
    // The first round follows the failures and the exception, the second follows a successful run,
    // so leftover counts from either kind of ending would show.
    const ExprResult result = run(deepest, "f0");
    ASSERT_EQ(result.index(), 0u) << std::get<1>(result).message();
    EXPECT_EQ(std::get<0>(result), std::vector<float>({3, 3}));
  }
}

TEST_F(UserFunctionCall, DeepBodiesCallingEachOtherAreBoundedAcrossCalls) {
  // f<i>(v) = id(id(...id(f<i+1>(v))...)) with `wraps` identities: every body and the chain of
  // calls stay within their own bounds, but together they would open far more levels at once.
  const UserFunctionMap shallow = testing::call_chain(100, 8);
  // 200 chained calls are within the limit of 256, but with 100 identities around each next call
  // the nested applications come to about 20,000, far past 1024. The shallow chain, at 100 calls
  // with 8 identities each, comes to about 900 and fits.
  const UserFunctionMap deep = testing::call_chain(200, 100);
  auto run = [&](const UserFunctionMap& functions) {
    UserFunctionContext context(functions);
    return eval_expr(*call("f0", {lit(6)}), store_, 2);
  };
  // Each round runs the refused chain before the allowed one. The allowed chain needs most of the
  // 1024 levels, so levels left open by the refusal would make it fail too.
  for (int round = 0; round < 2; ++round) {
    const ExprResult refused = run(deep);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_THAT(
        std::get<1>(refused),
        StatusIs(
            ErrorCode::INVALID_ARGUMENT,
            "expression evaluation nested deeper than 1024 levels across user-function calls"));
    const ExprResult allowed = run(shallow);
    ASSERT_EQ(allowed.index(), 0u) << std::get<1>(allowed).message();
    EXPECT_EQ(std::get<0>(allowed), std::vector<float>({6, 6}));
  }
}

// b<i>(v) = add(b<i+1>(v), b<i+1>(v)) for i < levels, b<levels>(v) = v: 2^(levels + 1) - 1 calls
// from one call of b0.
UserFunctionMap doubling(int levels) {
  UserFunctionMap functions;
  // Each level doubles both the calls and the value, as its two calls are added together: b0(1)
  // over 15 levels returns 2^15 = 32768.
  for (int i = 0; i < levels; ++i) {
    const std::string next = "b" + std::to_string(i + 1);
    functions["b" + std::to_string(i)] =
        fn({"v"}, call("add", {call(next, {col("v")}), call(next, {col("v")})}));
  }
  functions["b" + std::to_string(levels)] = fn({"v"}, col("v"));
  // Adds exactly one call and the value 1, which lets a test step the count across the limit one
  // call at a time.
  functions["one"] = fn({}, lit(1));
  return functions;
}

TEST_F(UserFunctionCall, CallsPerOutermostEvaluationAreBounded) {
  // Forty levels would run 2^41 bodies; the count of calls stops it long before.
  const UserFunctionMap exponential = doubling(40);
  const UserFunctionMap within = doubling(15);  // 65,535 calls
  auto run = [&](const UserFunctionMap& functions, const ExprPtr& expr) {
    UserFunctionContext context(functions);
    return eval_expr(*expr, store_, 2);
  };
  const ExprResult refused = run(exponential, call("b0", {lit(1)}));
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<1>(refused).code(), ErrorCode::INVALID_ARGUMENT);
  const std::string message = std::get<1>(refused).message();
  // Only the end of the message is checked, leaving open which function's call was the one
  // refused.
  EXPECT_NE(message.find("': more than 65536 user-function calls in one evaluation"),
            std::string::npos)
      << message;

  // 65,536 calls run; one more fails. Each outermost evaluation counts afresh.
  const ExprPtr at_limit = call("add", {call("b0", {lit(1)}), call("one")});
  // Wraps at_limit, whose calls number 65,535 + 1 = 65,536. The built-in add is not counted, and
  // arguments are evaluated in order, so the call past the limit is the last `one`, the function
  // the message must name.
  const ExprPtr over_limit = call("add", {at_limit, call("one")});
  for (int round = 0; round < 2; ++round) {
    const ExprResult allowed = run(within, at_limit);
    ASSERT_EQ(allowed.index(), 0u) << std::get<1>(allowed).message();
    // 32768 from b0(1) plus 1 from `one`, in both rows.
    EXPECT_EQ(std::get<0>(allowed), std::vector<float>({32769, 32769}));
    const ExprResult over = run(within, over_limit);
    ASSERT_EQ(over.index(), 1u);
    EXPECT_EQ(std::get<1>(over).message(),
              "function 'one': more than 65536 user-function calls in one evaluation");
  }
}

}  // namespace
}  // namespace function_apply_test
}  // namespace zyvo::rt::impl
