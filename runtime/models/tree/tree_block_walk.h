// Blocked walks of tree ensembles whose trees each compare with one operator and have no complex
// predicate: cache-sized blocks of rows, every tree over a block before the next.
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

// Rows per block of the blocked walks for this model: block_rows, or, for a model whose trees'
// compact records are too large to stay in the caches, a block whose rows and cells fill a
// larger budget (a multiple of the compact walk's lanes, at least 128 rows).
template <FloatOrDouble T>
int ensemble_block_rows(const TreeEnsembleModel<T>& model, int stride);

// Both walks add every tree's contribution for every row to the row's output cells, trees in
// model order, so each cell receives exactly the sums of the general loop. X holds `rows` rows at
// `stride` values each; has_nan is the driver's missing-value flag. The model must be blockable
// (is_blockable_ensemble) and predicted as an unweighted sum or average. Each tree with slots in
// the perfect forest is walked through them, else through its compact records, else through the
// flattened forest when the call holds no NaN, else through its own arrays (perfect slots and
// records with NaN only where the tree routes missing values).

// Single-output: out holds one value per row.
template <FloatOrDouble T>
void single_output_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out,
                              int stride, bool has_nan);

// Grouped: out holds n_outputs values per row; a tree of one value per leaf adds to its column
// (its tree_group entry, or 0 when the list is shorter), a wider tree its leaf's vector to the
// columns 0 .. leaf_width - 1.
template <FloatOrDouble T>
void grouped_block_walk(const TreeEnsembleModel<T>& model, const T* X, int rows, T* out, int stride,
                        bool has_nan);

}  // namespace zyvo::rt::impl
