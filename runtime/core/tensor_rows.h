// Row ranges of tensors: cutting rows [start, end) out of one tensor (as a copy or as a view) and
// stacking tensors row-wise. Used by the graph executor (row chunks in, chunk results joined) and
// by the request batcher.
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

// Rows [start, end) of `source` without a copy: a DENSE tensor of the source's element type and
// column count whose external view points into the memory `source` reads (its own view, or its
// store), valid while that memory lives and never to be written through; no view when the range is
// empty. 1 x 1 results stay DENSE views. `source` is DENSE, numeric, and holds the bytes of its
// shape. Throws std::out_of_range for a range outside [0, rows] and std::invalid_argument for any
// other source.
Tensor view_rows(const Tensor& source, int start, int end);

// Whether `source` is DENSE and its memory covers its shape (a view's owner vouches for it).
bool holds_dense_elements(const Tensor& source);

// The pieces one below the other, in order. Every piece has the first piece's column count and
// data type and is DENSE (or SCALAR). A STRING piece contributes at most its rows x cols strings
// and missing ones stay empty; a numeric piece contributes its rows x cols elements. Throws
// std::invalid_argument for no pieces or pieces that differ in columns, type or layout, and
// std::length_error when the rows add up to more than 2^31 - 1.
Tensor stack_rows(const std::vector<const Tensor*>& pieces);

// Dense text pieces one below the other at the widest piece's column count, each row's strings at
// its start and empty strings after them (how token matrices pad). Throws std::invalid_argument
// for no pieces or a piece that is not dense text, std::length_error beyond 2^31 - 1 strings.
Tensor stack_padded_rows(const std::vector<const Tensor*>& pieces);

// Sparse pieces one below the other, staying sparse: their stored cells in order, the row pointers
// carried on. Every piece is SPARSE_CSR with well-formed arrays and the first piece's element
// type, column count and default value; else std::invalid_argument. std::length_error when the
// rows or the stored cells add up to more than 2^31 - 1.
Tensor stack_sparse_rows(const std::vector<const Tensor*>& pieces);

}  // namespace zyvo::rt
