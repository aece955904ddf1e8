/*
 * Adds to each row's cells the vector its leaf record points at, by 256-bit steps with a scalar
 * tail; the element type picks the overload.
 */
#include "runtime/models/tree/leaf_vector_add.h"

#include <immintrin.h>

#include <cstdint>

namespace zyvo::rt::impl {
namespace {

// One row's cells plus its leaf's vector, whole vectors of lanes first, then the rest one by one.
inline void add_row(const double* values, double* row, int width) {
  // Width 6 takes one vector step for k = 0 to 3, then adds cells 4 and 5 singly; a width below 4
  // uses only the tail.
  int k = 0;
  for (; k + 4 <= width; k += 4) {
    _mm256_storeu_pd(row + k, _mm256_add_pd(_mm256_loadu_pd(row + k), _mm256_loadu_pd(values + k)));
  }
  for (; k < width; ++k) row[k] += values[k];
}

inline void add_row(const float* values, float* row, int width) {
  int k = 0;
  for (; k + 8 <= width; k += 8) {
    _mm256_storeu_ps(row + k, _mm256_add_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(values + k)));
  }
  for (; k < width; ++k) row[k] += values[k];
}

}  // namespace

template <FloatOrDouble T>
void add_leaf_vectors(const CompactForest<T>& compact, const int32_t* leaves, int n, int width,
                      T* cells, int64_t cols) {
  const T* vectors = compact.leaf_vectors.data();
  const CompactNode<T>* nodes = compact.nodes.data();
  // A leaf's child is an offset into leaf_vectors only in trees wider than one value; in width-1
  // trees it is a node number, so such leaves must not come here.
  for (int r = 0; r < n; ++r) add_row(vectors + nodes[leaves[r]].child, cells + r * cols, width);
}

template void add_leaf_vectors<float>(const CompactForest<float>&, const int32_t*, int, int, float*,
                                      int64_t);
template void add_leaf_vectors<double>(const CompactForest<double>&, const int32_t*, int, int,
                                       double*, int64_t);

}  // namespace zyvo::rt::impl
