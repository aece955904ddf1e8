// Reading column 0 of a graph value as one float per row, the way expressions and predicates see
// a named value. Internal to expression and predicate evaluation; pure and thread-safe.
#pragma once

#include <vector>

#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Column 0 of rows 0 .. n-1 of `value`, converted to float by element type: BOOL 1 or 0, integers
// and FLOAT64 to the nearest float, FLOAT32 as stored, FLOAT16/BYTES/unspecified 0, a STRING value
// NaN in every row. A SCALAR value gives its element in every row; a sparse row without column 0
// gives the CSR default. Rows the value does not have, and a value without columns, read as NaN:
// nothing outside the value's elements is ever read.
std::vector<float> read_column0(const Tensor& value, int n);

}  // namespace zyvo::rt::impl
