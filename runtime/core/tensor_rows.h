// Row ranges of tensors: cutting rows [start, end) out of one tensor and stacking tensors row-wise.
// Used by the graph executor (row chunks in, chunk results joined) and by the request batcher.
// Pure functions: they only read their arguments, so any number of threads may call them.
#pragma once

#include <vector>

#include "runtime/core/tensor.h"

namespace zyvo::rt {

// A copy of rows [start, end) of `source`, which is DENSE (or SCALAR) and numeric or STRING; the
// result is DENSE, or SCALAR when it is a 1 x 1 number. Throws std::out_of_range when the range is
// not inside [0, rows] or a STRING source holds fewer strings than the range needs, and
// std::invalid_argument for a SPARSE_CSR source. A dense source must hold the bytes of its shape.
Tensor slice_rows(const Tensor& source, int start, int end);

// The pieces one below the other, in order. Every piece has the first piece's column count and
// data type and is DENSE (or SCALAR). A STRING piece contributes at most its rows x cols strings
// and missing ones stay empty; a numeric piece contributes its rows x cols elements. Throws
// std::invalid_argument for no pieces or pieces that differ in columns, type or layout, and
// std::length_error when the rows add up to more than 2^31 - 1.
Tensor stack_rows(const std::vector<const Tensor*>& pieces);

}  // namespace zyvo::rt
