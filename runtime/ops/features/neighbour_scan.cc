/*
 * Turns a query and the training rows into distance and index pairs, then brings the wanted pairs
 * to the front, by number or by radius. Both selections reorder the caller's vector in place and
 * return the length of the sorted prefix; pairs after it are in no particular order.
 */
#include "runtime/ops/features/neighbour_scan.h"

#include <algorithm>
#include <cmath>

#include "runtime/ops/features/distance_kernels.h"

namespace zyvo::rt::impl {

Metric metric_named(const std::string& name) {
  if (name == "manhattan") return Metric::MANHATTAN;
  if (name == "cosine") return Metric::COSINE;
  if (name == "minkowski") return Metric::MINKOWSKI;
  return Metric::EUCLIDEAN;
}

template <typename D>
int64_t select_nearest(std::vector<Ranked<D>>& pairs, int64_t k) {
  const int64_t size = static_cast<int64_t>(pairs.size());
  if (k <= 0 || size == 0) return 0;
  if (k > size) k = size;
  const auto end = pairs.begin() + k;
  // Leaves the k nearest in the first k places, so the sort touches only those. k is at least 1
  // here, which keeps end - 1 valid.
  if (k < size) std::nth_element(pairs.begin(), end - 1, pairs.end(), nearer<D>);
  std::sort(pairs.begin(), end, nearer<D>);
  return k;
}

template <typename D>
int64_t select_within(std::vector<Ranked<D>>& pairs, D radius) {
  const auto end = std::partition(pairs.begin(), pairs.end(),
                                  [radius](const Ranked<D>& p) { return p.distance <= radius; });
  std::sort(pairs.begin(), end, nearer<D>);
  return end - pairs.begin();
}

// The header declares these extern, so another distance type needs a line in both places.
template int64_t select_nearest<float>(std::vector<Ranked<float>>&, int64_t);
template int64_t select_nearest<double>(std::vector<Ranked<double>>&, int64_t);
template int64_t select_within<float>(std::vector<Ranked<float>>&, float);
template int64_t select_within<double>(std::vector<Ranked<double>>&, double);

namespace {

float minkowski_distance(const float* q, const float* t, int depth, float p) {
  float sum = 0.0f;
  for (int j = 0; j < depth; ++j) sum = sum + std::pow(std::fabs(q[j] - t[j]), p);
  // For differences 3 and 4 with p = 2 the sum is 25 and the root 5.
  return std::pow(sum, 1.0f / p);
}

float cosine_distance(const float* q, const float* t, int depth) {
  const CosineSums s = cosine_sums(q, t, depth);
  const float norms = s.aa * s.bb;
  // Written as a negation so that a NaN product also gives 1, as a zero vector does.
  if (!(norms > 1e-24f)) return 1.0f;
  return 1.0f - s.ab / std::sqrt(norms);
}

}  // namespace

void scan_distances(const float* q, const float* t, int n_train, int depth, Metric metric, float p,
                    Ranked<float>* out) {
  for (int i = 0; i < n_train; ++i) {
    const float* row = t + int64_t{i} * depth;
    float d = 0.0f;
    switch (metric) {
      case Metric::MANHATTAN:
        d = abs_distance(q, row, depth);
        break;
      case Metric::COSINE:
        d = cosine_distance(q, row, depth);
        break;
      case Metric::MINKOWSKI:
        d = minkowski_distance(q, row, depth, p);
        break;
      case Metric::EUCLIDEAN:
        // The root is taken so that a radius compares with the distance itself, not its square.
        d = std::sqrt(squared_distance(q, row, depth));
        break;
    }
    out[i] = Ranked<float>{d, i};
  }
}

}  // namespace zyvo::rt::impl
