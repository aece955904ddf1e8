// Batch evaluation of expression trees: one float per row, NaN for a missing value. Called by the
// expression operators and, recursively, by function application. Stateless and reentrant: any
// number of threads may evaluate the same tree, each over its own value store.
#pragma once

#include <variant>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/expr.h"

namespace zyvo::rt::impl {

class ValueStore;

// Alternative 0: exactly n values, element i for row i. Alternative 1: a failed status from
// function application (unknown function, wrong argument count, calls nested too deeply) or a
// tree nested too deeply (the bounds of eval_depth.h).
using ExprResult = std::variant<std::vector<float>, Status>;

// Evaluates `expr` over rows 0 .. n-1 of `store` (n >= 0). A column name that no store of the
// chain holds throws the value store's std::runtime_error; it is not turned into a status.
ExprResult eval_expr(const Expr& expr, const ValueStore& store, int n);

}  // namespace zyvo::rt::impl
