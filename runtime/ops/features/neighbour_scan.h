// The full scans behind the nearest-neighbour operator and imputer: single-precision distances of a
// query row to every training row by one of four metrics, the selection of the nearest (a partial
// selection plus a sort of the chosen), and the neighbour weights. Used by knn.cc and
// knn_imputer.cc; pure functions over caller-owned arrays, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyvo::rt::impl {

enum class Metric { EUCLIDEAN, MANHATTAN, COSINE, MINKOWSKI };

// "manhattan", "cosine", "minkowski" (compared exactly); any other name is Euclidean.
Metric metric_named(const std::string& name);

template <typename D>
struct Ranked {
  D distance;
  int32_t index;  // the training row
};

// Ascending distance, and at equal distances the lower training row first, so that the
// neighbours at a tie with the k-th distance are always the same rows; a NaN distance ranks after
// every number. A total order whatever the scan produced.
template <typename D>
bool nearer(const Ranked<D>& a, const Ranked<D>& b) {
  const bool a_nan = a.distance != a.distance;
  const bool b_nan = b.distance != b.distance;
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.index < b.index;
}

// Puts the min(k, size) nearest pairs at the front in ascending order; returns how many (0 when
// k <= 0).
template <typename D>
int64_t select_nearest(std::vector<Ranked<D>>& pairs, int64_t k);
// Puts every pair whose distance is at most `radius` at the front in ascending order (a NaN
// distance is never within it); returns how many.
template <typename D>
int64_t select_within(std::vector<Ranked<D>>& pairs, D radius);

// 1 / distance above 1e-12, else 1e12 (both in D's precision); NaN gives 1e12.
template <typename D>
D inverse_distance_weight(D distance) {
  return distance > static_cast<D>(1e-12) ? D(1) / distance : static_cast<D>(1e12);
}

// The distances of query q (its first `depth` values) to the `n_train` rows of t (row i at
// t + i * depth), in training-row order, written to out[i].
void scan_distances(const float* q, const float* t, int n_train, int depth, Metric metric, float p,
                    Ranked<float>* out);

extern template int64_t select_nearest<float>(std::vector<Ranked<float>>&, int64_t);
extern template int64_t select_nearest<double>(std::vector<Ranked<double>>&, int64_t);
extern template int64_t select_within<float>(std::vector<Ranked<float>>&, float);
extern template int64_t select_within<double>(std::vector<Ranked<double>>&, double);

}  // namespace zyvo::rt::impl
