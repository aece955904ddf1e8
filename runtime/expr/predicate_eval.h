// Batch evaluation of two-valued predicate trees: one byte (0 or 1) per row, a missing value
// (NaN) making every comparison false. Called by tree-ensemble nodes for complex splits.
// Stateless and reentrant: any number of threads may evaluate the same tree over their own stores.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/expr.h"

namespace zyvo::rt::impl {

class ValueStore;

// Alternative 0: exactly n bytes, element i for row i. Alternative 1: a failed status: a tree
// nested deeper than kMaxTreeDepth levels (eval_depth.h), passed up through compound predicates.
using PredResult = std::variant<std::vector<uint8_t>, Status>;

// Evaluates `pred` over rows 0 .. n-1 of `store` (n >= 0). Each predicate reads column 0 of its
// named value, converted to float by element type; rows past the end of a value read as missing.
// A column name that no store of the chain holds throws the value store's std::runtime_error.
PredResult eval_pred(const Pred& pred, const ValueStore& store, int n);

}  // namespace zyvo::rt::impl
