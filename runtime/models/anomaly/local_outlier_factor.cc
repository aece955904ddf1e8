// The local outlier factor: neighbour search over the stored reference rows, reachability
// densities and the score, one row at a time (knn) and for blocks of rows (lof_search.h; the
// load-time tables are lof_tables.cc).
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
#include "runtime/models/anomaly/lof_distance.h"
#include "runtime/models/anomaly/lof_search.h"

namespace zyvo::rt::impl {
namespace {

// Left undefined because it serves only as the type argument that knn passes to thread_scratch.
struct Candidates;

// Neighbour lists of scored rows that fit on the stack.
constexpr int kLofScoreNeighbours = 64;

}  // namespace

// Any name not matched here falls through to p, so for those metrics the caller's p must already
// hold the right exponent.
double lof_exponent(const std::string& metric, double p) {
  if (metric == "manhattan" || metric == "cityblock" || metric == "l1") return 1.0;
  if (metric == "euclidean" || metric == "l2") return 2.0;
  return p;
}

// A non-negative exclude leaves out that reference row, so a stored row is not its own neighbour;
// -1 keeps them all. The lists come back nearest first and may be shorter than n_neighbors: with
// 20 asked, 5 samples and one excluded, they hold 4.
void AnomalyDetectionNode::Impl::knn(const double* query, int exclude, std::vector<int>& idx,
                                     std::vector<double>& dist) const {
  idx.clear();
  dist.clear();
  const int available = std::max(0, exclude >= 0 ? n_samples - 1 : n_samples);
  const int k = std::min(n_neighbors, available);
  if (k < 1) return;
  // Sized for every reference row; with one excluded the last slot stays unfilled, so the sort
  // must stop at count.
  ScratchBuffer<LofCandidate> pairs =
      thread_scratch<LofCandidate, Candidates>(static_cast<size_t>(std::max(0, n_samples)));
  size_t count = 0;
  for (int i = 0; i < n_samples; ++i) {
    if (i == exclude) continue;
    const double* ref = reference.data() + static_cast<size_t>(i) * n_features;
    pairs[count++] = {minkowski(query, ref, n_features, p), i};
  }
  // Only the k nearest need ordering; the rest of the filled slots stay in no particular order.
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
  return density_of(idx.data(), dist.data(), static_cast<int>(idx.size()));
}

// Takes the reciprocal of the mean reachability distance, where each neighbour counts at least its
// own k-distance. Distances 1 and 3 to neighbours whose k-distances are both 2 sum to 2 + 3 = 5, a
// mean of 2.5 and a density of about 0.4. k_distance must be filled before this runs.
double AnomalyDetectionNode::Impl::density_of(const int* idx, const double* dist, int k) const {
  if (k <= 0) return 0.0;
  double sum = 0.0;
  for (int j = 0; j < k; ++j) {
    const double kd = k_distance[idx[j]];
    sum += dist[j] > kd ? dist[j] : kd;  // a NaN distance counts as the k-distance
  }
  // The small term keeps the density finite when duplicates make every reachability distance zero;
  // it is then 1e10.
  return 1.0 / (sum / static_cast<double>(k) + 1e-10);
}

// Reads k_distance but not lrd, so it does not depend on the densities being filled.
double AnomalyDetectionNode::Impl::local_reachability_density(const double* query,
                                                              int exclude) const {
  std::vector<int> idx;
  std::vector<double> dist;
  knn(query, exclude, idx, dist);
  return density_of(idx, dist);
}

double AnomalyDetectionNode::Impl::local_outlier_factor_score(const double* row) const {
  std::vector<int> idx;
  std::vector<double> dist;
  knn(row, -1, idx, dist);
  return score_of(idx.data(), dist.data(), static_cast<int>(idx.size()));
}

// Negates the mean density of the neighbours divided by the row's own, so lower means more
// isolated. Neighbour densities 0.4 and 0.8 against a row density of 0.3 give -1.2 / (2 x 0.3) =
// -2.
double AnomalyDetectionNode::Impl::score_of(const int* idx, const double* dist, int k) const {
  if (k <= 0) return 0.0;
  // The density of the row comes from the same neighbour list (one scan instead of two).
  const double l = density_of(idx, dist, k);
  // Written as a negation so that NaN is caught along with zero, which an infinite distance
  // produces.
  if (!(l > 0.0)) return 0.0;
  double sum = 0.0;
  for (int j = 0; j < k; ++j) sum += lrd[idx[j]];
  return -sum / (static_cast<double>(k) * l);
}

void AnomalyDetectionNode::Impl::local_outlier_factor_scores(const double* X, int rows,
                                                             double* scores,
                                                             LofWorkMeter* meter) const {
  const int k = std::min(n_neighbors, n_samples);
  if (n_features <= 0 || k < 1) {
    // No search to block: every distance is that of two empty rows, or there are no neighbours.
    for (int r = 0; r < rows; ++r) {
      scores[r] = local_outlier_factor_score(X + static_cast<size_t>(r) * n_features);
    }
    return;
  }
  // The -1 excludes no reference row, as in the single-row path.
  lof_search(*this, X, rows, -1, k, nullptr, meter,
             [&](int row, const LofCandidate* neighbours, int count) {
               // These buffers belong to one call, so rows share no scratch here; longer lists
               // move to the vectors.
               int idx[kLofScoreNeighbours];
               double dist[kLofScoreNeighbours];
               std::vector<int> many_idx;
               std::vector<double> many_dist;
               int* out_idx = idx;
               double* out_dist = dist;
               if (count > kLofScoreNeighbours) {
                 many_idx.resize(static_cast<size_t>(count));
                 many_dist.resize(static_cast<size_t>(count));
                 out_idx = many_idx.data();
                 out_dist = many_dist.data();
               }
               for (int j = 0; j < count; ++j) {
                 out_idx[j] = neighbours[j].index;
                 out_dist[j] = neighbours[j].distance;
               }
               scores[row] = score_of(out_idx, out_dist, count);
             });
}

}  // namespace zyvo::rt::impl
