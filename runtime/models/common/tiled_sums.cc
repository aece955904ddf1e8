/*
 * Forwards tiled squared distances and dot products to the kernel that suits the CPU, and builds
 * the table of leftover columns those kernels take. A caller builds the table with tile_tails
 * first, then passes it along with the same vectors, count and width; the Square flag alone
 * selects distances or products.
 */
#include "runtime/models/common/tiled_sums.h"

#include "runtime/core/cpu_features.h"

namespace zyvo::rt::impl {
namespace {

template <FloatOrDouble T, bool Square>
using TiledKernel = void (*)(const T*, int, const T*, int, int, const T*, T*, size_t);

// The kernel of this CPU, chosen at the first call.
template <FloatOrDouble T, bool Square>
TiledKernel<T, Square> tiled_kernel() {
  // A function-local static: the CPU test runs once for each T and Square pair, and the language
  // makes concurrent first calls wait.
  static const TiledKernel<T, Square> kernel =
      cpu_has_avx512() ? &avx512::tiled_sums<T, Square> : &avx2::tiled_sums<T, Square>;
  return kernel;
}

}  // namespace

template <FloatOrDouble T>
std::vector<T> tile_tails(const T* vectors, int count, int width) {
  const int columns = width % kTileLanes<T>;
  if (count <= 0 || columns == 0) return {};
  const int groups = (count + kTileGroup - 1) / kTileGroup;
  // Eleven float vectors of width 10 leave 2 columns and make 2 groups, so 32 values.
  std::vector<T> tails(static_cast<size_t>(groups) * columns * kTileGroup);
  for (int g = 0; g < groups; ++g) {
    for (int j = 0; j < columns; ++j) {
      for (int l = 0; l < kTileGroup; ++l) {
        // In that example, lanes 3 to 7 of group 1 would be vectors 11 to 15; the minimum repeats
        // vector 10 and keeps the read inside the array.
        const int k = std::min(g * kTileGroup + l, count - 1);
        // One column's eight values lie together: vector 9's last value, element 99, goes to index
        // (1 * 2 + 1) * 8 + 1 = 25.
        tails[(static_cast<size_t>(g) * columns + j) * kTileGroup + l] =
            vectors[static_cast<size_t>(k) * width + (width - columns) + j];
      }
    }
  }
  return tails;
}

template <FloatOrDouble T>
void tiled_squared_distances(const T* X, int rows, const T* vectors, int count, int width,
                             const T* tails, T* out, size_t ldo) {
  tiled_kernel<T, true>()(X, rows, vectors, count, width, tails, out, ldo);
}

template <FloatOrDouble T>
void tiled_dot_products(const T* X, int rows, const T* vectors, int count, int width,
                        const T* tails, T* out, size_t ldo) {
  tiled_kernel<T, false>()(X, rows, vectors, count, width, tails, out, ldo);
}

template std::vector<float> tile_tails(const float*, int, int);
template std::vector<double> tile_tails(const double*, int, int);
template void tiled_squared_distances(const float*, int, const float*, int, int, const float*,
                                      float*, size_t);
template void tiled_squared_distances(const double*, int, const double*, int, int, const double*,
                                      double*, size_t);
template void tiled_dot_products(const float*, int, const float*, int, int, const float*, float*,
                                 size_t);
template void tiled_dot_products(const double*, int, const double*, int, int, const double*,
                                 double*, size_t);

}  // namespace zyvo::rt::impl
