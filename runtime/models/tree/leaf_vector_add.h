// Adding the leaf vectors that the rows of a block reached to the rows' cells: a 256-bit kernel and
// the scalar reference it matches bit for bit (each cell gets one addition either way). Called by
// the blocked walks over compact records; reads the records and vectors, writes only the cells.
#pragma once

#include <cstdint>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// For rows r in [0, n): the `width` values of compact.leaf_vectors from the offset that leaf
// record leaves[r] holds are added to cells[r * cols + k], k in [0, width).
template <FloatOrDouble T>
void add_leaf_vectors(const CompactForest<T>& compact, const int32_t* leaves, int n, int width,
                      T* cells, int64_t cols);

// The scalar reference of add_leaf_vectors.
template <FloatOrDouble T>
void add_leaf_vectors_scalar(const CompactForest<T>& compact, const int32_t* leaves, int n,
                             int width, T* cells, int64_t cols) {
  const T* vectors = compact.leaf_vectors.data();
  for (int r = 0; r < n; ++r) {
    const T* values = vectors + compact.nodes[leaves[r]].child;
    T* row = cells + r * cols;
    for (int k = 0; k < width; ++k) row[k] += values[k];
  }
}

}  // namespace zyvo::rt::impl
