// The load-time check of an expression's function names against what evaluation does: over
// generated expressions and user functions drawn from every name the runtime knows, the check
// refuses exactly the expressions whose evaluation fails for a reason their names fix, with
// evaluation's own code and message; and the bounds on user-function calls meet the failure the
// run meets.
#include "runtime/expr/function_resolution.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/expr/expression_eval.h"
#include "runtime/expr/special_forms.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"
#include "support/expression_builders.h"

namespace zyvo::rt::impl {
namespace function_resolution_test {
namespace {

using testing::call;
using testing::call_chain;
using testing::col;
using testing::lit;

UserFunction fn(std::vector<std::string> params, ExprPtr body) {
  return testing::user_function(std::move(params), std::move(body));
}

// Evaluation's verdict on `expr` over two rows of x, with `functions` current.
Status evaluated(const Expr& expr, const UserFunctionMap& functions) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(2, 1, {0.5f, 4.0f});
  const UserFunctionContext context(functions);
  ExprResult result = eval_expr(expr, store, 2);
  return result.index() == 0 ? Status() : std::get<1>(std::move(result));
}

bool is_bound(const Status& s) {
  return s.message().find("nested deeper than") != std::string::npos ||
         s.message().find("user-function calls in one evaluation") != std::string::npos;
}

// The check agrees with evaluation: OK where it succeeds, its code and message where it fails.
// Where evaluation meets a bound on nesting, the check meets one too (which function it names may
// differ where one function is reached at several depths).
void expect_check_matches_run(const Expr& expr, const UserFunctionMap& functions,
                              const std::string& label) {
  const Status run = evaluated(expr, functions);
  const Status check = check_function_names(expr, functions);
  if (run.ok()) {
    EXPECT_TRUE(check.ok()) << label << ": " << check.message();
    return;
  }
  EXPECT_EQ(check.code(), run.code()) << label << ": " << check.message() << " / " << run.message();
  if (is_bound(run)) {
    EXPECT_TRUE(is_bound(check)) << label << ": " << check.message() << " / " << run.message();
  } else {
    EXPECT_EQ(check.message(), run.message()) << label;
  }
}

TEST(FunctionNameCheck, MeetsTheRunsFailureAtEveryBoundAndName) {
  UserFunctionMap recursive;
  recursive["loop"] = fn({"v"}, call("loop", {col("v")}));
  recursive["ping"] = fn({"v"}, call("add", {lit(1), call("pong", {col("v")})}));
  recursive["pong"] = fn({"v"}, call("ping", {col("v")}));
  // Calls itself only after a call of a function it has finished with.
  recursive["late"] = fn({"v"}, call("add", {call("id", {col("v")}), call("late", {col("v")})}));
  recursive["id"] = fn({"v"}, col("v"));
  UserFunctionMap named;
  named["f"] = fn({"v"}, call("ln", {col("v")}));
  named["g"] = fn({"v", "w"}, call("f", {col("v")}));
  named["if"] = fn({"a", "b"}, call("add", {col("a"), col("b")}));
  named["zyvo.functions.h"] = fn({}, lit(2));
  named["unused"] = fn({}, call("nothing_defines_this"));
  struct Case {
    const char* label;
    const UserFunctionMap* functions;
    ExprPtr expr;
    std::string message;  // the check's, empty for OK
  };
  const UserFunctionMap deepest = call_chain(256);
  const UserFunctionMap too_deep = call_chain(257);
  const UserFunctionMap deep_bodies = call_chain(200, 100);
  const UserFunctionMap none;
  const std::string nested = "': user-function calls nested deeper than 256";
  const Case cases[] = {
      {"256 calls deep", &deepest, call("f0", {lit(3)}), ""},
      {"257 calls deep", &too_deep, call("f0", {lit(3)}), "function 'f256" + nested},
      {"a function calling itself", &recursive, call("loop", {col("x")}),
       "function 'loop" + nested},
      {"two functions calling each other", &recursive, call("ping", {col("x")}),
       "function 'ping" + nested},
      {"entered through the second", &recursive, call("pong", {col("x")}),
       "function 'pong" + nested},
      // At 256 open calls the first call the run makes is the finished function's.
      {"recursion after a finished call", &recursive, call("late", {col("x")}),
       "function 'id" + nested},
      {"bodies too deep together", &deep_bodies, call("f0", {lit(6)}),
       "expression evaluation nested deeper than 1024 levels across user-function calls"},
      {"an unknown name inside a body", &named, call("g", {col("x"), lit(1)}),
       "unknown expression function 'ln'"},
      {"a user function given another count", &named, call("g", {col("x")}),
       "function 'g' expects 2 argument(s), got 1"},
      {"if of two arguments is the user function", &named, call("if", {col("x"), lit(1)}), ""},
      {"if of three arguments is the special form", &named, call("if", {col("x"), lit(1), lit(2)}),
       ""},
      {"if of two arguments without a user function", &none, call("if", {col("x"), lit(1)}),
       "unknown expression function 'if'"},
      {"a user function only under its own name", &named, call("zyvo.functions.h"), ""},
      {"the prefix does not reach user functions", &named, call("zyvo.functions.g", {lit(1)}),
       "unknown expression function 'zyvo.functions.g'"},
      {"the prefix reaches built-ins", &none, call("zyvo.functions.add", {lit(1), lit(2)}), ""},
      {"the prefix alone", &none, call("zyvo.functions.", {lit(1)}),
       "unknown expression function 'zyvo.functions.'"},
      {"an argument's failure comes first", &none, call("nope", {call("pow", {lit(1)})}),
       "function 'pow' expects 2 argument(s), got 1"},
      {"surplus arguments of a built-in", &none, call("exp", {lit(1), call("ln", {})}),
       "unknown expression function 'ln'"},
      {"string functions take anything", &none, call("upper", {lit(1), lit(2), lit(3)}), ""},
  };
  for (const Case& c : cases) {
    const Status check = check_function_names(*c.expr, *c.functions);
    EXPECT_EQ(check.message(), c.message) << c.label;
    expect_check_matches_run(*c.expr, *c.functions, c.label);
  }
}

// b<i>(v) = add(b<i+1>(v), b<i+1>(v)) makes a number of calls exponential in its depth, which no
// name and no nesting bound refuses: the check counts them (each body once) and gives the failure
// of the call that one evaluation makes past 65,536, as the run does; at 65,536 calls, both pass.
TEST(FunctionNameCheck, CountsTheCallsOfOneEvaluation) {
  UserFunctionMap doubling;
  for (int i = 0; i < 40; ++i) {
    const std::string next = "b" + std::to_string(i + 1);
    doubling["b" + std::to_string(i)] =
        fn({"v"}, call("add", {call(next, {col("v")}), call(next, {col("v")})}));
  }
  doubling["b40"] = fn({"v"}, col("v"));
  doubling["c"] = fn({"v"}, col("v"));
  // b26 makes 2^15 - 1 calls, its two applications 65,534; c one each.
  const ExprPtr b26 = call("b26", {lit(1)});
  const ExprPtr c = call("c", {lit(1)});
  const ExprPtr pairs = call("add", {b26, b26});
  const struct {
    const char* label;
    ExprPtr expr;
    const char* past;  // the function whose call is past the bound; null: passes
  } cases[] = {
      {"2^41 - 1 calls", call("b0", {lit(1)}), "b40"},
      {"65,536 calls", call("add", {pairs, call("add", {c, c})}), nullptr},
      {"65,537 calls, the last one past",
       call("add", {pairs, call("add", {c, call("add", {c, c})})}), "c"},
      {"65,537 calls, past inside a body",
       call("add", {c, call("add", {c, call("add", {c, pairs})})}), "b40"},
  };
  for (const auto& t : cases) {
    const Status check = check_function_names(*t.expr, doubling);
    const std::string expected =
        t.past == nullptr ? ""
                          : std::string("function '") + t.past +
                                "': more than 65536 user-function calls in one evaluation";
    EXPECT_EQ(check.message(), expected) << t.label;
    EXPECT_EQ(check.message(), evaluated(*t.expr, doubling).message()) << t.label;
    if (!check.ok()) {
      EXPECT_EQ(check.code(), ErrorCode::INVALID_ARGUMENT) << t.label;
    }
  }
}

// Expressions and user functions generated from every built-in, special form and string
// function, unknown and prefixed names, and user functions of several arities (some named like a
// special form or a built-in, some calling each other or themselves).
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {
    for (const BuiltinFunction& b : builtin_functions()) names_.emplace_back(b.name);
    for (std::string_view s : special_form_names()) names_.emplace_back(s);
    for (std::string_view s : string_function_names()) names_.emplace_back(s);
    for (const char* unknown : {"ln", "Add", "zyvo.functions.", "zyvo.functions.ln"})
      names_.emplace_back(unknown);
    for (const char* prefixed : {"zyvo.functions.add", "zyvo.functions.if", "zyvo.functions.f"})
      names_.emplace_back(prefixed);
    for (const char* user : {"f", "g", "h", "if", "add"}) users_.emplace_back(user);
  }

  UserFunctionMap functions() {
    UserFunctionMap map;
    for (const std::string& name : users_) {
      if (pick(3) == 0) continue;
      std::vector<std::string> params;
      const int arity = name == "if" ? 2 : pick(3);
      for (int p = 0; p < arity; ++p) params.push_back("p" + std::to_string(p));
      map[name] = fn(params, expression(2, params));
    }
    return map;
  }

  // A tree at most `depth` applications deep reading x and `params`.
  ExprPtr expression(int depth, const std::vector<std::string>& params) {
    if (depth == 0 || pick(4) == 0) {
      if (pick(3) == 0) return lit(1.5);
      const size_t k = static_cast<size_t>(pick(static_cast<int>(params.size()) + 1));
      return col(k < params.size() ? params[k] : "x");
    }
    std::string name = pick(3) == 0 ? users_[static_cast<size_t>(pick(5))]
                                    : names_[static_cast<size_t>(pick(names_.size()))];
    // Mostly the count the name takes, so that failures are the exception.
    int n_args = pick(4);
    if (pick(4) != 0) {
      const BuiltinFunction* builtin = find_builtin_function(name);
      if (builtin != nullptr) n_args = builtin->arity;
      if (name == "if" || name == "clamp") n_args = 3;
      if (name == "fill_missing" || name == "replace_missing") n_args = 2;
    }
    std::vector<ExprPtr> args;
    for (int a = 0; a < n_args; ++a) args.push_back(expression(depth - 1, params));
    return call(name, std::move(args));
  }

 private:
  int pick(size_t n) {
    return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_));
  }

  std::mt19937 rng_;
  std::vector<std::string> names_;
  std::vector<std::string> users_;
};

TEST(FunctionNameCheck, RefusesWhatEveryRunFailsOverGeneratedExpressions) {
  const uint32_t seed = 20240117;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator generate(seed);
  int evaluated_ok = 0, failed = 0;
  for (int i = 0; i < 3000; ++i) {
    const UserFunctionMap functions = generate.functions();
    const ExprPtr expr = generate.expression(4, {});
    expect_check_matches_run(*expr, functions, "case " + std::to_string(i));
    (evaluated(*expr, functions).ok() ? evaluated_ok : failed) += 1;
  }
  // Both verdicts are well represented, so the property is held on each.
  EXPECT_GT(evaluated_ok, 300);
  EXPECT_GT(failed, 300);
}

}  // namespace
}  // namespace function_resolution_test
}  // namespace zyvo::rt::impl
