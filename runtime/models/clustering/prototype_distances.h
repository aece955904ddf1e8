// The distances of prototype clustering from a block of rows to every center: Euclidean and
// squared Euclidean sums and the cosine's dot products through the register-tiled kernels of
// tiled_sums.h, Manhattan sums with eight float (four double) centers in the lanes of a register
// (sixteen or eight in a 512-bit one where the CPU has AVX-512) and four rows per pass, each sum in
// the order of the one-pair formulas of the scalar twin in zyvo::rt::impl::reference, so the two
// agree bit for bit (NaN payloads aside). Built once per model by ClusteringImplT and read-only
// afterwards; safe from any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/float_or_double.h"
#include "runtime/models/common/tiled_sums.h"

namespace zyvo::rt::impl {

enum class ClusterDistance : uint8_t {
  EUCLIDEAN = 0,
  SQUARED_EUCLIDEAN = 1,
  MANHATTAN = 2,
  COSINE = 3
};

// Guard of the cosine distance's denominator, sqrt(A B) + 1e-12.
inline constexpr double kCosineGuard = 1e-12;

// The centers feature-major in groups of kTileLanes<T> (the last group zero-padded): value j of
// center k at [(k / L * n_features + j) * L + k % L], L = kTileLanes<T>.
template <FloatOrDouble T>
std::vector<T> manhattan_layout(const T* centers, int n_centers, int n_features);

// out[r * n_centers + k] = the in-order sum of |x_rj - c_kj| over the features, for r < rows, from
// the layout above. The AVX2 kernel runs on every machine this build runs on; the wide one
// (prototype_distances_avx512.cc: two groups of centers in each 512-bit register, each lane the
// same sum in the same order) only where cpu_has_avx512().
namespace avx2 {
template <FloatOrDouble T>
void manhattan_distances(const T* X, int rows, const T* by_feature, int n_centers, int n_features,
                         T* out);
}  // namespace avx2
namespace avx512 {
template <FloatOrDouble T>
void manhattan_distances(const T* X, int rows, const T* by_feature, int n_centers, int n_features,
                         T* out);
}  // namespace avx512

template <FloatOrDouble T>
class PrototypeDistances {
 public:
  PrototypeDistances() = default;
  // `centers`: n_centers rows of n_features values; only what the distance needs is derived
  // from them (tails of the tiled kernels, squared norms, a feature-major copy).
  PrototypeDistances(ClusterDistance distance, const T* centers, int n_centers, int n_features);

  // out[r * n_centers + k] = the distance from row r of X (n_features values per row) to center
  // k, for r < rows. `centers` are those the object was built from.
  void compute(const T* centers, const T* X, int rows, T* out) const;

 private:
  ClusterDistance distance_ = ClusterDistance::EUCLIDEAN;
  int n_centers_ = 0;
  int n_features_ = 0;
  std::vector<T> tails_;       // tile_tails of the centers (EUCLIDEAN, SQUARED, COSINE)
  std::vector<T> norms_;       // squared norm of every center (COSINE)
  std::vector<T> by_feature_;  // the centers feature-major in groups of lanes (MANHATTAN)
};

namespace reference {

// The distances one pair at a time, one scalar operation after another: the sum of squares in
// squared_distance's order, its square root, the in-order sum of |x_j - c_j|, or
// 1 - x.c / (sqrt(x.x c.c) + 1e-12) with dot_product's sums.
template <FloatOrDouble T>
void prototype_distances(ClusterDistance distance, const T* centers, int n_centers, int n_features,
                         const T* X, int rows, T* out) {
  auto squares = [&](const T* a, const T* b) {
    return lane_ordered_sum<T, true>(a, b, n_features);
  };
  auto dot = [&](const T* a, const T* b) { return lane_ordered_sum<T, false>(a, b, n_features); };
  for (int r = 0; r < rows; ++r) {
    const T* x = X + static_cast<size_t>(r) * n_features;
    const T row_norm = dot(x, x);
    for (int k = 0; k < n_centers; ++k) {
      const T* c = centers + static_cast<size_t>(k) * n_features;
      T d = T(0);
      switch (distance) {
        case ClusterDistance::EUCLIDEAN:
          d = std::sqrt(squares(x, c));
          break;
        case ClusterDistance::SQUARED_EUCLIDEAN:
          d = squares(x, c);
          break;
        case ClusterDistance::MANHATTAN:
          for (int j = 0; j < n_features; ++j) d += std::fabs(x[j] - c[j]);
          break;
        case ClusterDistance::COSINE:
          d = T(1) - dot(x, c) / (std::sqrt(row_norm * dot(c, c)) + T(kCosineGuard));
          break;
      }
      out[static_cast<size_t>(r) * n_centers + k] = d;
    }
  }
}

}  // namespace reference
}  // namespace zyvo::rt::impl
