// Function application inside expression evaluation: argument evaluation and the resolution of a
// function name to a callable. Internal to the expression module (called only by eval_expr).
// Stateless apart from a per-thread call-depth count; safe on any number of threads.
#pragma once

#include "runtime/expr/expression_eval.h"

namespace zyvo::rt::impl {

// The deepest nesting of user-function calls on one thread. A model whose functions call each
// other deeper (or without end) fails the evaluation instead of exhausting the stack.
inline constexpr int kMaxUserCallDepth = 256;

// Evaluates `apply` over rows 0 .. n-1 of `store`: every argument first, left to right (the first
// failing argument's status wins), then the function the name resolves to. A name that resolves
// to nothing fails with UNKNOWN_OPERATION "unknown expression function '<name>'".
ExprResult eval_apply(const ExprApply& apply, const ValueStore& store, int n);

}  // namespace zyvo::rt::impl
