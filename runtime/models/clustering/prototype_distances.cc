/*
 * Computes the distances from a block of rows to K centers under one of four metrics, writing a
 * row-major rows x K matrix. The constructor prepares what its metric needs: a feature-major copy
 * of the centers for Manhattan, tile tails for the others, and squared norms as well for cosine.
 * compute() switches on the same stored metric, so it reads just the tables that were built.
 * Manhattan has its own tile kernel here, while the other metrics start from shared tiled sums and
 * finish them in place.
 */
#include "runtime/models/clustering/prototype_distances.h"

#include <algorithm>

#include "runtime/core/cpu_features.h"
#include "runtime/models/common/simd_lanes.h"
#include "runtime/models/common/tiled_sums.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {
namespace {

// Manhattan tiles: four rows (or the last one to three, one at a time) against two registers of
// centers, eight accumulators.
constexpr int kManhattanRows = 4;
constexpr int kManhattanGroups = 2;

template <FloatOrDouble T>
typename SimdLanes<T>::V abs_lanes(typename SimdLanes<T>::V v);

template <>
inline __m256 abs_lanes<float>(__m256 v) {
  // -0.0f has just the sign bit set, so and-not clears the sign and leaves the other bits alone:
  // -3 becomes 3.
  return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

template <>
inline __m256d abs_lanes<double>(__m256d v) {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

// Rows x[0..R) against the 2 L centers of groups g0 and g1 (feature-major, L values per feature):
// sums[r][v * L + l] = the in-order sum of |x_rj - c_j| for center l of group v.
template <FloatOrDouble T, int R>
void manhattan_tile(const T* const* x, const T* g0, const T* g1, int F, T* sums) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  typename S::V acc[R][kManhattanGroups];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = S::zero();
  for (int j = 0; j < F; ++j) {
    const typename S::V c0 = S::load(g0 + static_cast<size_t>(j) * L);
    const typename S::V c1 = S::load(g1 + static_cast<size_t>(j) * L);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      // One feature of the row is compared with that feature of 2 L centers at once, which is why
      // the centers are stored feature by feature.
      const typename S::V xv = S::broadcast(x[r][j]);
      acc[r][0] = S::add(acc[r][0], abs_lanes<T>(S::sub(xv, c0)));
      acc[r][1] = S::add(acc[r][1], abs_lanes<T>(S::sub(xv, c1)));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    S::store(sums + r * kManhattanGroups * L, acc[r][0]);
    S::store(sums + r * kManhattanGroups * L + L, acc[r][1]);
  }
}

// d = sqrt(d) over n values.
template <FloatOrDouble T>
void square_roots(T* d, size_t n) {
  using S = SimdLanes<T>;
  size_t i = 0;
  // Whole registers first, then the rest one by one: 19 floats take two steps of eight and three
  // single roots.
  for (; i + S::kLanes <= n; i += S::kLanes) S::store(d + i, S::sqrt(S::load(d + i)));
  for (; i < n; ++i) d[i] = std::sqrt(d[i]);
}

// d_k = 1 - d_k / (sqrt(row_norm * norms_k) + guard) for k < n, d_k holding the dot products.
template <FloatOrDouble T>
void cosine_from_dots(T* d, const T* norms, T row_norm, int n) {
  using S = SimdLanes<T>;
  const T guard = static_cast<T>(kCosineGuard);
  const typename S::V one = S::broadcast(T(1)), guards = S::broadcast(guard),
                      row = S::broadcast(row_norm);
  int k = 0;
  for (; k + S::kLanes <= n; k += S::kLanes) {
    // Both norms are squared lengths, so one root of their product gives the product of the
    // lengths. For dot 12 and squared norms 9 and 25 the root is 15 and the distance about 1 -
    // 12/15 = 0.2. If either norm is 0, the guard alone is the divisor.
    const typename S::V root = S::sqrt(S::mul(row, S::load(norms + k)));
    S::store(d + k, S::sub(one, S::div(S::load(d + k), S::add(root, guards))));
  }
  for (; k < n; ++k) d[k] = T(1) - d[k] / (std::sqrt(row_norm * norms[k]) + guard);
}

}  // namespace

namespace avx2 {
namespace {

template <FloatOrDouble T, int R>
void manhattan_rows(const T* X, int first_row, const T* by_feature, int K, int F, T* out) {
  constexpr int L = SimdLanes<T>::kLanes;
  // Rounded up, so a partly filled last group counts: 10 centers in lanes of 8 make 2 groups.
  const int groups = (K + L - 1) / L;
  const size_t group_size = static_cast<size_t>(F) * L;
  const T* x[R];
  for (int r = 0; r < R; ++r) x[r] = X + static_cast<size_t>(first_row + r) * F;
  for (int g = 0; g < groups; g += kManhattanGroups) {
    const T* g0 = by_feature + g * group_size;
    // With an odd number of groups the last tile has no second one. Passing g0 twice keeps the
    // loads inside the array, and the duplicate sums are not copied out.
    const T* g1 = g + 1 < groups ? g0 + group_size : g0;
    // A tile yields full registers, but a row of out has just K places. Storing there directly
    // could spill into the next row, so the sums go through this buffer.
    alignas(32) T sums[R * kManhattanGroups * L];
    manhattan_tile<T, R>(x, g0, g1, F, sums);
    // For K = 20 and L = 8, the tile at g = 0 copies 16 sums and the one at g = 2 copies min(16,
    // 20 - 16) = 4.
    const int valid = std::min(kManhattanGroups * L, K - g * L);
    for (int r = 0; r < R; ++r) {
      std::copy(sums + r * kManhattanGroups * L, sums + r * kManhattanGroups * L + valid,
                out + static_cast<size_t>(first_row + r) * K + g * L);
    }
  }
}

}  // namespace

template <FloatOrDouble T>
void manhattan_distances(const T* X, int rows, const T* by_feature, int n_centers, int n_features,
                         T* out) {
  int r = 0;
  // Ten rows run as two tiles of four and then two single rows; each center's sum is built in
  // feature order either way.
  for (; r + kManhattanRows <= rows; r += kManhattanRows) {
    manhattan_rows<T, kManhattanRows>(X, r, by_feature, n_centers, n_features, out);
  }
  for (; r < rows; ++r) manhattan_rows<T, 1>(X, r, by_feature, n_centers, n_features, out);
}

template void manhattan_distances(const float*, int, const float*, int, int, float*);
template void manhattan_distances(const double*, int, const double*, int, int, double*);

}  // namespace avx2

template <FloatOrDouble T>
std::vector<T> manhattan_layout(const T* centers, int n_centers, int n_features) {
  constexpr int L = SimdLanes<T>::kLanes;
  const int K = n_centers;
  const int F = n_features;
  const int groups = (K + L - 1) / L;
  // Lanes past the last center stay zero, so whole-register loads read initialized values; their
  // sums are cut off when results are copied.
  std::vector<T> by_feature(static_cast<size_t>(groups) * F * L, T(0));
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < F; ++j) {
      // Group, then feature, then lane. With L = 8 and F = 3, feature 2 of center 10 lands at (1 *
      // 3 + 2) * 8 + 2 = 42. The AVX-512 kernel is handed this same array, so a change of layout
      // must suit both kernels.
      by_feature[(static_cast<size_t>(k / L) * F + j) * L + k % L] =
          centers[static_cast<size_t>(k) * F + j];
    }
  }
  return by_feature;
}

template std::vector<float> manhattan_layout(const float*, int, int);
template std::vector<double> manhattan_layout(const double*, int, int);

// Keeps no pointer to centers, so compute() must be given the same values again.
template <FloatOrDouble T>
PrototypeDistances<T>::PrototypeDistances(ClusterDistance distance, const T* centers, int n_centers,
                                          int n_features)
    : distance_(distance), n_centers_(n_centers), n_features_(n_features) {
  if (n_centers_ < 1) return;
  const int K = n_centers_;
  const int F = n_features_;
  if (distance_ == ClusterDistance::MANHATTAN) {
    by_feature_ = manhattan_layout(centers, K, F);
    return;
  }
  tails_ = tile_tails(centers, K, F);
  if (distance_ == ClusterDistance::COSINE) {
    norms_.resize(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k) {
      const T* c = centers + static_cast<size_t>(k) * F;
      // Stored as a squared length; cosine_from_dots takes the root.
      norms_[static_cast<size_t>(k)] = dot_product(c, c, F);
    }
  }
}

template <FloatOrDouble T>
void PrototypeDistances<T>::compute(const T* centers, const T* X, int rows, T* out) const {
  const int K = n_centers_;
  const int F = n_features_;
  if (rows <= 0 || K <= 0) return;
  const size_t ldo = static_cast<size_t>(K);
  switch (distance_) {
    case ClusterDistance::EUCLIDEAN:
      tiled_squared_distances(X, rows, centers, K, F, tails_.data(), out, ldo);
      // Works in place on the squared distances, which lie without gaps because the row stride
      // equals K.
      square_roots(out, static_cast<size_t>(rows) * ldo);
      return;
    case ClusterDistance::SQUARED_EUCLIDEAN:
      tiled_squared_distances(X, rows, centers, K, F, tails_.data(), out, ldo);
      return;
    case ClusterDistance::MANHATTAN: {
      // The kernel of this CPU, chosen at the first call.
      static const auto manhattan =
          cpu_has_avx512() ? &avx512::manhattan_distances<T> : &avx2::manhattan_distances<T>;
      manhattan(X, rows, by_feature_.data(), K, F, out);
      return;
    }
    case ClusterDistance::COSINE:
      // out first receives the dot products, which the loop then overwrites row by row with
      // distances, computing each row's own squared norm once.
      tiled_dot_products(X, rows, centers, K, F, tails_.data(), out, ldo);
      for (int r = 0; r < rows; ++r) {
        const T* x = X + static_cast<size_t>(r) * F;
        cosine_from_dots(out + r * ldo, norms_.data(), dot_product(x, x, F), K);
      }
      return;
  }
}

template class PrototypeDistances<float>;
template class PrototypeDistances<double>;

}  // namespace zyvo::rt::impl
