// The bound on making a sparse value dense. A model file's sparse tensor costs what it stores,
// whatever its shape, so the step that expands it to every cell is what is held to a size: the
// cells of the dense form against what the sparse form carries, with the run-time allowance's
// factor (16 x carried + 1,048,576). Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Cells a dense form may hold for a sparse form of `stored` cells over `rows` rows: 16 x (stored
// + rows + 1) + 1,048,576, at most 2^31 - 1. Neither count is negative.
uint64_t dense_cell_allowance(int64_t stored, int64_t rows);

// Throws std::length_error ("zyvo: sparse tensor R x C stores S cells: its dense form of N cells
// exceeds the allowance of A") when `t` is sparse and has more cells than its CSR arrays allow
// (Tensor::Csr::max_dense_cells). Any other tensor passes.
void check_dense_expansion(const Tensor& t);

}  // namespace zyvo::rt::impl
