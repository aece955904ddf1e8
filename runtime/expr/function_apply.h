// Function application inside expression evaluation: argument evaluation and the resolution of a
// function name to a callable. Internal to the expression module (called only by eval_expr).
// Stateless apart from a per-thread call-depth count; safe on any number of threads.
#pragma once

#include <cstdint>

#include "runtime/expr/expression_eval.h"

namespace zyvo::rt::impl {

// The deepest nesting of user-function calls on one thread. A model whose functions call each
// other deeper (or without end) fails the evaluation instead of exhausting the stack.
inline constexpr int kMaxUserCallDepth = 256;
// The most user-function calls one outermost evaluation makes, however shallow: functions that
// each call the next twice would otherwise run a number of bodies exponential in their depth.
inline constexpr int64_t kMaxUserCallsPerEvaluation = 65536;

// Evaluates `apply` over rows 0 .. n-1 of `store`: every argument first, left to right (the first
// failing argument's status wins), then the function the name resolves to, in this order: a
// special form that accepts the argument count, a string function (NaN in every row), a built-in
// and, under the name exactly as written, a user function of the thread's current map. A leading
// "zyvo.functions." is dropped for the first three. A built-in given fewer arguments than it
// reads, or a user function given another number than it declares, fails with INVALID_ARGUMENT
// "function '<name>' expects P argument(s), got K"; a name that resolves to nothing fails with
// UNKNOWN_OPERATION "unknown expression function '<name>'".
ExprResult eval_apply(const ExprApply& apply, const ValueStore& store, int n);

}  // namespace zyvo::rt::impl
