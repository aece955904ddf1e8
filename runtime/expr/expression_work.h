// What one evaluation of an expression costs, counted at load before a verification or warm-up
// case runs it, in load-work steps (runtime/graph/run_work.h): every node it evaluates, every
// user-function call it makes (each call's body counted as often as it is called) and what each
// row adds. Pure; the user functions are only read.
#pragma once

#include <cstdint>

#include "runtime/expr/expr.h"
#include "runtime/graph/user_function.h"

namespace zyvo::rt::impl {

// An evaluated node (a literal, a column read or an application): its result list, its dispatch.
inline constexpr uint64_t kExprNodeSteps = 300;
// What a row adds to an evaluated node: a kernel's row at the weight of the slowest built-in on
// values it finds awkward (a power near the denormals), a copy's row.
inline constexpr uint64_t kExprRowSteps = 100;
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
