// The row analysis of expressions: what a value read from the first row does to an expression's
// law (leaky_relu's slope), what unread arguments and string functions leave, and how user
// functions bind their parameters and see their callers' names, as evaluation scopes them.
#include "runtime/expr/expression_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/expression_builders.h"

namespace zyvo::rt::impl {
namespace expression_rows_test {
namespace {

using testing::call;
using testing::col;
using testing::lit;
using testing::user_function;

// A whole value flagged as a single inline cell reads the same in every row, so it yields kSame
// where the two-row t yields kUnknown.
RowLaw one_cell() {
  RowLaw law = RowLaw::whole();
  law.inline_cell = true;
  return law;
}

// x and s follow the rows, c is one inline cell, t a whole value of two rows.
std::optional<RowLaw> law_of(const std::string& name) {
  static const std::map<std::string, RowLaw> kLaws = {
      {"x", RowLaw::per_row(1)},
      {"s", RowLaw::per_row(1)},
      {"c", one_cell()},
      {"t", RowLaw::of_constant(Tensor::from_floats(2, 1, {1, 2}))}};
  const auto it = kLaws.find(name);
  // An empty optional means that nothing holds the name, which the analysis turns into kUnknown
  // instead of an error.
  return it == kLaws.end() ? std::nullopt : std::optional<RowLaw>(it->second);
}

// kSame means one value for all rows, kPerRow that a row's result depends on that row alone, and
// kUnknown that neither can be promised. A slope that varies by row ends in kUnknown: evaluating
// rows 5 to 9 on their own would take s from row 5, not from row 0, and change every result.
TEST(ExpressionRows, FirstRowReadsUnreadArgumentsAndScopes) {
  UserFunctionMap functions;
  // The law of the second argument decides here: 0.5 keeps the result per row, while s makes it
  // unknown.
  functions["slope_of"] =
      user_function({"a", "slope"}, call("leaky_relu", {col("a"), col("slope")}));
  // Its slope is the caller's s: a name the body does not bind.
  functions["callers_slope"] = user_function({"a"}, call("leaky_relu", {col("a"), col("s")}));
  // Called with 0.5, it binds s before calling callers_slope, whose body then finds 0.5 in place
  // of the per-row s. Nothing binds x on the way, so x still comes from law_of and the result is
  // per row.
  functions["binds_s"] = user_function({"s"}, call("callers_slope", {col("x")}));
  // With 0.5 as its argument both inputs are the same for all rows, giving kSame; taking x from
  // law_of instead would give a per-row slope and kUnknown.
  functions["x_is_param"] = user_function({"x"}, call("leaky_relu", {col("c"), col("x")}));
  // For twice(x, c) the name v ends up as c, so the result is kSame although the first argument is
  // per row.
  functions["twice"] = user_function({"v", "v"}, col("v"));
  // The analysis has to end on a body that never does, and it answers kUnknown.
  functions["forever"] = user_function({"v"}, call("forever", {col("v")}));
  // A null body is accepted and gives kSame, whatever the law of the argument.
  functions["empty"] = user_function({"v"}, nullptr);
  struct Case {
    const char* name;
    ExprPtr expr;
    ValueRows rows;
  };
  const Case cases[] = {
      {"a literal", lit(2), ValueRows::kSame},
      {"a value of the rows", col("x"), ValueRows::kPerRow},
      {"one inline cell", col("c"), ValueRows::kSame},
      {"a whole value of two rows", col("t"), ValueRows::kUnknown},
      {"a name nothing holds", col("nope"), ValueRows::kUnknown},
      {"add of the rows and a literal", call("add", {col("x"), lit(1)}), ValueRows::kPerRow},
      {"leaky_relu without a slope", call("leaky_relu", {col("x")}), ValueRows::kPerRow},
      {"leaky_relu, a literal slope", call("leaky_relu", {col("x"), lit(0.5)}), ValueRows::kPerRow},
      {"leaky_relu, a slope of one cell", call("leaky_relu", {col("x"), col("c")}),
       ValueRows::kPerRow},
      {"leaky_relu, a slope computed from one cell",
       call("leaky_relu", {col("x"), call("multiply", {col("c"), lit(2)})}), ValueRows::kPerRow},
      {"leaky_relu, a slope of the rows", call("leaky_relu", {col("x"), col("s")}),
       ValueRows::kUnknown},
      {"leaky_relu, a slope of a whole value", call("leaky_relu", {col("x"), col("t")}),
       ValueRows::kUnknown},
      {"leaky_relu, a third argument (not read) of the rows",
       call("leaky_relu", {col("c"), lit(0.5), col("t")}), ValueRows::kSame},
      {"exp with a second argument (not read)", call("exp", {col("c"), col("t")}),
       ValueRows::kSame},
      {"a string function reads nothing", call("upper", {col("t")}), ValueRows::kSame},
      {"coalesce of nothing", call("coalesce", {}), ValueRows::kSame},
      {"if over a whole value", call("if", {col("x"), lit(1), col("t")}), ValueRows::kUnknown},
      {"an unknown function", call("nope", {col("x")}), ValueRows::kUnknown},
      {"a user function, a literal slope", call("slope_of", {col("x"), lit(0.5)}),
       ValueRows::kPerRow},
      {"a user function, a slope of the rows", call("slope_of", {col("x"), col("s")}),
       ValueRows::kUnknown},
      {"a body's slope from its caller's rows", call("callers_slope", {col("x")}),
       ValueRows::kUnknown},
      {"a body's slope bound by the function that calls it", call("binds_s", {lit(0.5)}),
       ValueRows::kPerRow},
      {"a parameter hides the value of its name", call("x_is_param", {lit(0.5)}), ValueRows::kSame},
      {"a repeated parameter is the later argument", call("twice", {col("x"), col("c")}),
       ValueRows::kSame},
      {"a function that calls itself for ever", call("forever", {col("c")}), ValueRows::kUnknown},
      {"a function without a body", call("empty", {col("x")}), ValueRows::kSame},
  };
  for (const Case& c : cases) {
    // The function map is handed over directly, with no context object, and law_of serves as the
    // lookup for names that no parameter binds.
    EXPECT_EQ(expression_rows(*c.expr, law_of, &functions), c.rows) << c.name;
  }
}

}  // namespace
}  // namespace expression_rows_test
}  // namespace zyvo::rt::impl
