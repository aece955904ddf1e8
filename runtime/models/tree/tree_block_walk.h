// Blocked walks of simple tree ensembles (one value per leaf, no complex predicate, one
// comparison throughout): cache-sized blocks of rows, every tree over a block before the next.
// Called by the prediction driver for unweighted sums over batches; read-only, so thread-safe.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// Rows per block for an effective stride: as many as keep the block's input within 24576 bytes,
// rounded down to a multiple of 8 (float) or 4 (double), at least that multiple and at most 128;
// 128 for a stride of 0 or less.
template <FloatOrDouble T>
int block_rows(int stride);

// Both walks add every tree's leaf value for every row to the row's output cell, trees in model
// order, so each cell receives exactly the sums of the general loop. X holds `rows` rows at
// `stride` values each; has_nan is the driver's missing-value flag; le is the ensemble's
// comparison mode. The model must be a simple ensemble predicted as an unweighted sum. Each tree
// with slots in the perfect forest is walked through them (with NaN only if the tree routes
// missing values); every other tree through the flattened forest when the call holds no NaN, else
// through its own arrays.

// Single-output: out holds one value per row.
template <FloatOrDouble T>
void single_output_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                              int stride, bool has_nan, bool le);

// Grouped: out holds n_outputs values per row; tree t adds to its column (its tree_group entry,
// or 0 when the list is shorter).
template <FloatOrDouble T>
void grouped_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int stride,
                        bool has_nan, bool le);

}  // namespace zyvo::rt::impl
