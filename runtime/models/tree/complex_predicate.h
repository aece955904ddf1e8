// Evaluation of the complex predicates that replace the comparison of some tree nodes, for the
// single-row and the batched tree walks. Reads the value store of the current graph run without
// changing it; safe on any number of threads, each with its own store.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/expr/expr.h"

namespace zyvo::rt::impl {

class ValueStore;

// Whether `pred` holds for row 0 of the store's named values. A failed evaluation throws
// std::runtime_error with its message; exceptions of the evaluation (a graph value missing from
// the store) pass through unchanged.
bool complex_predicate_holds(const Pred& pred, const ValueStore& store);

// One byte per row (non-zero: the predicate holds) for rows 0 .. rows-1 of the store, with the
// same failure rules as above.
std::vector<uint8_t> complex_predicate_rows(const Pred& pred, const ValueStore& store, int rows);

}  // namespace zyvo::rt::impl
