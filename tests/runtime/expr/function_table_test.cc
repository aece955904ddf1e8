// The built-in numeric functions applied through expression evaluation: their values at the
// special cases of float arithmetic, their argument counts and their behaviour with no rows.
#include "runtime/expr/function_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/expr/expression_eval.h"
#include "runtime/graph/value_store.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace function_table_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The positive quiet NaN as raw bits: sign 0, exponent bits all ones, top fraction bit set. Cases
// that expect it demand this exact pattern, so a NaN with its sign bit set, 0xFFC00000, would fail
// them.
constexpr uint32_t kGuard = 0x7FC00000u;

ExprPtr lit(float f) {
  ScalarVal v;
  v.kind = ScalarKind::FLOAT;
  v.f = f;
  return make_literal(v);
}

// Each argument becomes a literal of its own, in list order, so the function gets its numbers
// without reading any column.
ExprPtr applied(const std::string& fn, const std::vector<float>& args) {
  std::vector<ExprPtr> exprs;
  for (float a : args) exprs.push_back(lit(a));
  return make_apply(fn, std::move(exprs));
}

// Comparing floats as bits lets a NaN equal itself and tells -0.0f (0x80000000) from 0.0f (0).
// With plain float equality the NaN cases could not pass, and the sign of a zero from sqrt, ceil
// or negate would go unchecked.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The table fixes choices a caller might not expect. Dividing by zero gives NaN, not infinity, and
// log(0) gives NaN while log1p(-1) gives -inf. mod takes the sign of its first argument, and the
// logical functions count NaN as true. min and max keep their first argument unless the second
// compares strictly better, so a NaN survives in first place alone: max(NaN, 1) is NaN, max(1,
// NaN) is 1.
TEST(BuiltinFunctions, ValuesAtTheSpecialCases) {
  // round sends halves away from zero, so 2.5 gives 3 and -0.5 gives -1. 0.49999997 must still
  // give 0: adding 0.5 to it in float rounds to exactly 1, so computing floor(x + 0.5) would
  // answer 1. The infinity for softplus(100) fits log(1 + exp(x)) in single precision, where
  // exp(100), about 2.7e43, is past the largest float, about 3.4e38.
  struct Case {
    const char* fn;
    // Braces pick the vector's initializer-list constructor, so {0, 5} is the two arguments 0 and
    // 5, not a count and a fill value.
    std::vector<float> args;
    uint32_t expected;
  } cases[] = {
      {"divide", {1, 0.0f}, kGuard},
      {"divide", {1, -0.0f}, kGuard},
      {"divide", {0, 0}, kGuard},
      {"divide", {1, kNaN}, kGuard},  // the argument's own quiet NaN, passed through
      {"divide", {1, kInf}, bits(0.0f)},
      {"div", {-6, 4}, bits(-1.5f)},
      {"log", {0}, kGuard},
      {"log", {-1}, kGuard},
      {"log", {kInf}, bits(kInf)},
      {"log2", {-0.0f}, kGuard},
      {"log10", {100}, bits(2.0f)},
      {"log1p", {-1}, bits(-kInf)},
      {"sqrt", {-0.0f}, bits(-0.0f)},
      {"sqrt", {-1e-30f}, kGuard},
      {"sqrt", {4}, bits(2.0f)},
      {"round", {0.5f}, bits(1.0f)},
      {"round", {1.5f}, bits(2.0f)},
      {"round", {2.5f}, bits(3.0f)},
      {"round", {-0.5f}, bits(-1.0f)},
      {"round", {0.49999997f}, bits(0.0f)},
      {"round", {-kInf}, bits(-kInf)},
      {"floor", {-0.5f}, bits(-1.0f)},
      {"ceil", {-0.5f}, bits(-0.0f)},
      {"trunc", {-2.7f}, bits(-2.0f)},
      {"mod", {5, 0}, kGuard},
      {"mod", {-5.5f, 2}, bits(-1.5f)},
      {"mod", {5.5f, 2}, bits(1.5f)},
      {"mod", {3, kInf}, bits(3.0f)},
      {"mod", {kInf, 2}, kGuard},
      {"sign", {kNaN}, bits(0.0f)},
      {"sign", {-0.0f}, bits(0.0f)},
      {"sign", {-3}, bits(-1.0f)},
      {"negate", {0}, bits(-0.0f)},
      {"neg", {2}, bits(-2.0f)},
      {"abs", {-0.0f}, bits(0.0f)},
      {"square", {-3}, bits(9.0f)},
      {"equal", {kNaN, kNaN}, bits(0.0f)},
      {"not_equal", {kNaN, kNaN}, bits(1.0f)},
      {"greater", {kNaN, 0}, bits(0.0f)},
      {"less", {kNaN, 0}, bits(0.0f)},
      {"equal", {-0.0f, 0.0f}, bits(1.0f)},
      {"greater_or_equal", {2, 2}, bits(1.0f)},
      {"less_than", {1, 2}, bits(1.0f)},
      {"logical_and", {kNaN, 1}, bits(1.0f)},
      {"logical_or", {0, -0.0f}, bits(0.0f)},
      {"logical_not", {kNaN}, bits(0.0f)},
      {"not", {-0.0f}, bits(1.0f)},
      {"and", {1, 0}, bits(0.0f)},
      {"max", {kNaN, 1}, bits(kNaN)},
      {"max", {1, kNaN}, bits(1.0f)},
      {"min", {kNaN, 1}, bits(kNaN)},
      {"min", {1, kNaN}, bits(1.0f)},
      {"min", {-0.0f, 0.0f}, bits(-0.0f)},
      {"relu", {kNaN}, bits(0.0f)},
      {"relu", {-0.0f}, bits(0.0f)},
      {"softplus", {100}, bits(kInf)},
      {"sigmoid", {-100}, bits(0.0f)},
      {"sigmoid", {0}, bits(0.5f)},
      {"is_missing", {kInf}, bits(0.0f)},
      {"is_not_missing", {kNaN}, bits(0.0f)},
      {"pow", {kNaN, 0}, bits(1.0f)},
      {"pow", {1, kNaN}, bits(1.0f)},
      {"atan2", {0, -1}, bits(std::atan2(0.0f, -1.0f))},
      {"exp", {0, 5}, bits(1.0f)},       // surplus arguments are ignored
      {"add", {1, 2, 100}, bits(3.0f)},  // ... by two-argument kernels too
      {"sub", {5, 3}, bits(2.0f)},
  };
  // The expressions hold literals alone, so the store can stay empty.
  const ValueStore store;
  for (const Case& c : cases) {
    // Nine rows: one full vector step and one row through the masked tail.
    const ExprResult result = eval_expr(*applied(c.fn, c.args), store, 9);
    // Alternative 0 holds the values and alternative 1 the error. The message after << is
    // evaluated only when the assertion fails, which is what keeps std::get<1> from throwing on a
    // good result.
    ASSERT_EQ(result.index(), 0u) << c.fn << ": " << std::get<1>(result).message();
    const std::vector<float>& values = std::get<0>(result);
    ASSERT_EQ(values.size(), 9u) << c.fn;
    // Every row must match, since a fault in the tail alone would show in the ninth value and
    // nowhere else.
    for (float v : values)
      EXPECT_EQ(bits(v), c.expected) << c.fn << "(" << ::testing::PrintToString(c.args) << ")";
  }
}

// Every built-in by the number of arguments it reads.
const char* const kOneArgument[] = {"negate",
                                    "abs",
                                    "exp",
                                    "exp2",
                                    "log",
                                    "log2",
                                    "log10",
                                    "log1p",
                                    "sqrt",
                                    "cbrt",
                                    "square",
                                    "sign",
                                    "sin",
                                    "cos",
                                    "tan",
                                    "asin",
                                    "acos",
                                    "atan",
                                    "floor",
                                    "ceil",
                                    "round",
                                    "trunc",
                                    "logical_not",
                                    "sigmoid",
                                    "tanh",
                                    "relu",
                                    "softplus",
                                    "is_missing",
                                    "is_not_missing",
                                    "neg",
                                    "not"};
// Short and long spellings, such as sub beside subtract, are listed separately, and each is
// checked and counted in its own right.
const char* const kTwoArguments[] = {
    "add",          "subtract",   "multiply",      "divide",  "mod",
    "pow",          "atan2",      "min",           "max",     "equal",
    "not_equal",    "less",       "less_or_equal", "greater", "greater_or_equal",
    "logical_and",  "logical_or", "sub",           "mul",     "div",
    "greater_than", "less_than",  "and",           "or"};

TEST(BuiltinFunctions, TooFewArgumentsFailWithTheCountsAndTheNameAsWritten) {
  // 31 names of one argument plus 24 of two. Adding a name to either list stops the build until
  // this total is changed with it.
  static_assert(std::size(kOneArgument) + std::size(kTwoArguments) == 55);
  const ValueStore store;
  // A failed ASSERT in here returns from the lambda alone, so the loops below go on to the next
  // name.
  auto expect_arity_failure = [&](const std::string& name, int expected, std::vector<float> args) {
    const ExprResult result = eval_expr(*applied(name, args), store, 3);
    ASSERT_EQ(result.index(), 1u) << name;
    EXPECT_THAT(std::get<1>(result),
                StatusIs(ErrorCode::INVALID_ARGUMENT,
                         "function '" + name + "' expects " + std::to_string(expected) +
                             " argument(s), got " + std::to_string(args.size())))
        << name;
  };
  for (const char* name : kOneArgument) {
    ASSERT_NE(find_builtin_function(name), nullptr) << name;
    expect_arity_failure(name, 1, {});
    // With exactly the expected count the call must succeed. This catches a name put in the wrong
    // list: a function of two arguments would be refused here. The values themselves are not
    // looked at.
    EXPECT_EQ(eval_expr(*applied(name, {0.5f}), store, 3).index(), 0u) << name;
  }
  for (const char* name : kTwoArguments) {
    ASSERT_NE(find_builtin_function(name), nullptr) << name;
    expect_arity_failure(name, 2, {1});
    EXPECT_EQ(eval_expr(*applied(name, {0.5f, 2}), store, 3).index(), 0u) << name;
  }
  // The qualified spelling is resolved by the evaluation and not by the table, whose lookup does
  // not know it (see NamesAreExactAndCaseSensitive). The message must quote the name as the
  // expression wrote it, prefix included.
  expect_arity_failure("zyvo.functions.add", 2, {1});
  // With no rows the count is still checked.
  const ExprResult empty = eval_expr(*applied("add", {1}), store, 0);
  ASSERT_EQ(empty.index(), 1u);
}

// Zero rows is a success with an empty vector, not an error, provided the argument count is right;
// each call therefore passes as many arguments as its list requires.
TEST(BuiltinFunctions, NoRowsGiveEmptyResults) {
  const ValueStore store;
  for (const char* name : kOneArgument) {
    const ExprResult result = eval_expr(*applied(name, {1}), store, 0);
    ASSERT_EQ(result.index(), 0u) << name;
    EXPECT_TRUE(std::get<0>(result).empty()) << name;
  }
  for (const char* name : kTwoArguments) {
    const ExprResult result = eval_expr(*applied(name, {1, 2}), store, 0);
    ASSERT_EQ(result.index(), 0u) << name;
    EXPECT_TRUE(std::get<0>(result).empty()) << name;
  }
}

TEST(BuiltinFunctions, NamesAreExactAndCaseSensitive) {
  // Lookup neither folds case nor trims, so "add " with its trailing space is unknown. The list
  // also holds names that must not be found in this table although they read like functions, such
  // as "if" and "upper".
  for (const char* name :
       {"Add", "ADD", "add ", "", "zyvo.functions.add", "fill_missing", "if", "upper", "sum"})
    EXPECT_EQ(find_builtin_function(name), nullptr) << name;
  // String functions are recognised by a separate test on the name, just as sensitive to case; a
  // numeric name such as "add" is not one of them.
  EXPECT_TRUE(is_string_function("nvl2"));
  EXPECT_TRUE(is_string_function("concat"));
  EXPECT_FALSE(is_string_function("Concat"));
  EXPECT_FALSE(is_string_function("add"));
}

}  // namespace
}  // namespace function_table_test
}  // namespace zyvo::rt::impl
