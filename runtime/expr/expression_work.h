// What one evaluation of an expression costs, counted at load before a verification or warm-up
// case runs it, in load-work steps (runtime/graph/run_work.h): every node it evaluates, every
// user-function call it makes (each call's body counted as often as it is called) and what each
// row adds. Pure; the user functions are only read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/expr/expr.h"
#include "runtime/graph/user_function.h"

namespace zyvo::rt::impl {

// An evaluated node (a literal, a column read or an application): its result list, its dispatch.
inline constexpr uint64_t kExprNodeSteps = 300;
// What a row adds to an evaluated node: a column's or a literal's row copied, an arithmetic,
// comparison or selecting row, the argument rows a user-function call binds.
inline constexpr uint64_t kExprRowSteps = 4;
// What a row adds to a built-in that calls the math library for it (exp, log, pow, the
// trigonometric functions, mod ...), at the weight of a power on values it finds awkward.
inline constexpr uint64_t kExprLibraryRowSteps = 100;

// The built-ins that call the math library once a row.
std::span<const std::string_view> math_library_functions();
bool calls_math_library(std::string_view name);
// A user-function call: its scope, its arguments bound as tensors.
inline constexpr uint64_t kUserCallSteps = 500;

struct ExpressionWork {
  uint64_t steps = 0;    // whatever the rows
  uint64_t per_row = 0;  // for each row
  uint64_t calls = 0;    // user-function calls

  // The steps of one evaluation over `rows` rows, saturating.
  uint64_t over(int64_t rows) const;
};

// The work of one evaluation of `expr`, the bodies of the user functions of `functions` (null:
// none) it calls included; saturating. A call that resolves to nothing, or a function that calls
// itself (which the load refuses, check_function_names), counts as its own application only;
// trees deeper than an evaluation may descend count as the most there is.
ExpressionWork expression_work(const Expr& expr, const UserFunctionMap* functions);

}  // namespace zyvo::rt::impl
