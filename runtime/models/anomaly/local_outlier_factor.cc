// The local outlier factor: neighbour search over the stored reference rows, reachability
// densities, their load-time precomputation and the score.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/thread_scratch.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/common/vector_sums.h"

namespace zyvo::rt::impl {
namespace {

double minkowski(const double* a, const double* b, int n, double p) {
  if (p == 2.0) return std::sqrt(squared_distance(a, b, n));
  double sum = 0.0;
  if (p == 1.0) {
    for (int j = 0; j < n; ++j) sum += std::fabs(a[j] - b[j]);
    return sum;
  }
  if (std::fabs(p) > std::numeric_limits<double>::max()) {
    for (int j = 0; j < n; ++j) sum = std::max(sum, std::fabs(a[j] - b[j]));
    return sum;
  }
  for (int j = 0; j < n; ++j) sum += std::pow(std::fabs(a[j] - b[j]), p);
  return std::pow(sum, 1.0 / p);
}

bool is_plain_exponent(double p) {
  return p == 1.0 || p == 2.0 || std::fabs(p) > std::numeric_limits<double>::max();
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

struct Candidate {
  double distance;
  int index;
};

struct Candidates;

// Ascending distance, NaN after every number, then ascending index: a total order, so the
// partial sort is defined whatever the rows hold.
bool nearer(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.index < b.index;
}

}  // namespace

double lof_exponent(const std::string& metric, double p) {
  if (metric == "manhattan" || metric == "cityblock" || metric == "l1") return 1.0;
  if (metric == "euclidean" || metric == "l2") return 2.0;
  return p;
}

uint64_t lof_precompute_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors,
                              double p) {
  if (n_samples < 2 || n_features <= 0) return 0;
  const int64_t k = std::clamp<int64_t>(n_neighbors, 1, n_samples - 1);
  const uint64_t term = is_plain_exponent(p) ? 1 : 64;
  const uint64_t per_pair = 32 +
                            8 * static_cast<uint64_t>(std::bit_width(static_cast<uint64_t>(k))) +
                            saturating_product(static_cast<uint64_t>(n_features), term);
  const uint64_t pairs =
      2 * static_cast<uint64_t>(n_samples) * static_cast<uint64_t>(n_samples - 1);
  return saturating_product(pairs, per_pair);
}

void AnomalyDetectionNode::Impl::knn(const double* query, int exclude, std::vector<int>& idx,
                                     std::vector<double>& dist) const {
  idx.clear();
  dist.clear();
  const int available = std::max(0, exclude >= 0 ? n_samples - 1 : n_samples);
  const int k = std::min(n_neighbors, available);
  if (k < 1) return;
  ScratchBuffer<Candidate> pairs =
      thread_scratch<Candidate, Candidates>(static_cast<size_t>(std::max(0, n_samples)));
  size_t count = 0;
  for (int i = 0; i < n_samples; ++i) {
    if (i == exclude) continue;
    const double* ref = reference.data() + static_cast<size_t>(i) * n_features;
    pairs[count++] = {minkowski(query, ref, n_features, p), i};
  }
  std::partial_sort(pairs.begin(), pairs.begin() + k, pairs.begin() + count, nearer);
  idx.reserve(static_cast<size_t>(k));
  dist.reserve(static_cast<size_t>(k));
  for (int j = 0; j < k; ++j) {
    idx.push_back(pairs[j].index);
    dist.push_back(pairs[j].distance);
  }
}

double AnomalyDetectionNode::Impl::density_of(const std::vector<int>& idx,
                                              const std::vector<double>& dist) const {
  if (idx.empty()) return 0.0;
  double sum = 0.0;
  for (size_t j = 0; j < idx.size(); ++j) {
    const double kd = k_distance[idx[j]];
    sum += dist[j] > kd ? dist[j] : kd;  // a NaN distance counts as the k-distance
  }
  return 1.0 / (sum / static_cast<double>(idx.size()) + 1e-10);
}

double AnomalyDetectionNode::Impl::local_reachability_density(const double* query,
                                                              int exclude) const {
  std::vector<int> idx;
  std::vector<double> dist;
  knn(query, exclude, idx, dist);
  return density_of(idx, dist);
}

void AnomalyDetectionNode::Impl::precompute_lof() {
  const size_t n = static_cast<size_t>(std::max(0, n_samples));
  k_distance.assign(n, 0.0);
  lrd.assign(n, 0.0);
  std::vector<int> idx;
  std::vector<double> dist;
  if (n_features <= 0) {
    // Every distance is that of two empty rows, so each row's neighbours are the first k others,
    // all at that distance: every k-distance is it, and every density the same.
    const int k = std::min(n_neighbors, std::max(0, n_samples - 1));
    if (k < 1) return;
    const double d = minkowski(reference.data(), reference.data(), 0, p);
    k_distance.assign(n, d);
    for (int j = 0; j < k; ++j) {
      idx.push_back(j);
      dist.push_back(d);
    }
    lrd.assign(n, density_of(idx, dist));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    knn(reference.data() + i * n_features, static_cast<int>(i), idx, dist);
    k_distance[i] = dist.empty() ? 0.0 : dist.back();
  }
  // The densities need every k-distance, so the search runs again rather than holding
  // n_samples neighbour lists at once.
  for (size_t i = 0; i < n; ++i) {
    lrd[i] = local_reachability_density(reference.data() + i * n_features, static_cast<int>(i));
  }
}

double AnomalyDetectionNode::Impl::local_outlier_factor_score(const double* row) const {
  std::vector<int> idx;
  std::vector<double> dist;
  knn(row, -1, idx, dist);
  if (idx.empty()) return 0.0;
  // The density of the row comes from the same neighbour list (one scan instead of two).
  const double l = density_of(idx, dist);
  if (!(l > 0.0)) return 0.0;
  double sum = 0.0;
  for (const int i : idx) sum += lrd[i];
  return -sum / (static_cast<double>(idx.size()) * l);
}

}  // namespace zyvo::rt::impl
