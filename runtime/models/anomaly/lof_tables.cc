// The local outlier factor's load-time tables: every reference row's k-distance and density,
// found by one search of the other rows per row (lof_search.h), on the model's workers. The
// results are those of knn and local_reachability_density row by row, bit for bit.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/anomaly/detector_work.h"
#include "runtime/models/anomaly/lof_search.h"

namespace zyvo::rt::impl {

void AnomalyDetectionNode::Impl::precompute_lof(ThreadPool* pool, LofWorkMeter* meter) {
  const size_t n = static_cast<size_t>(std::max(0, n_samples));
  k_distance.assign(n, 0.0);
  lrd.assign(n, 0.0);
  if (n_features <= 0) {
    // Every distance is that of two empty rows, so each row's neighbours are the first k others,
    // all at that distance: every k-distance is it, and every density the same.
    const int k = std::min(n_neighbors, std::max(0, n_samples - 1));
    if (k < 1) return;
    const double d = minkowski(reference.data(), reference.data(), 0, p);
    const std::vector<int> idx(static_cast<size_t>(k), 0);
    const std::vector<double> dist(static_cast<size_t>(k), d);
    k_distance.assign(n, d);
    lrd.assign(n, density_of(idx, dist));
    return;
  }
  const int k = std::min(n_neighbors, n_samples - 1);
  if (k < 1) return;
  const double* rows = reference.data();

  // The densities need every k-distance, so they come after the first search: from the
  // neighbour lists it kept, or, when they would take too much memory, from a second search.
  const bool hold = lof_holds_neighbours(n_samples, n_neighbors);
  std::vector<int> held_index(hold ? n * static_cast<size_t>(k) : 0);
  std::vector<double> held_distance(held_index.size());
  lof_search(*this, rows, n_samples, 0, k, pool, meter,
             [&](int row, const LofCandidate* neighbours, int count) {
               k_distance[static_cast<size_t>(row)] =
                   count > 0 ? neighbours[count - 1].distance : 0.0;
               if (!hold) return;
               for (int j = 0; j < count; ++j) {
                 const size_t at = static_cast<size_t>(row) * k + j;
                 held_index[at] = neighbours[j].index;
                 held_distance[at] = neighbours[j].distance;
               }
             });
  if (hold) {
    for (size_t i = 0; i < n; ++i) {
      lrd[i] = density_of(held_index.data() + i * k, held_distance.data() + i * k, k);
    }
    return;
  }
  lof_search(*this, rows, n_samples, 0, k, pool, meter,
             [&](int row, const LofCandidate* neighbours, int count) {
               std::vector<int> idx(static_cast<size_t>(count));
               std::vector<double> dist(static_cast<size_t>(count));
               for (int j = 0; j < count; ++j) {
                 idx[static_cast<size_t>(j)] = neighbours[j].index;
                 dist[static_cast<size_t>(j)] = neighbours[j].distance;
               }
               lrd[static_cast<size_t>(row)] = density_of(idx, dist);
             });
}

}  // namespace zyvo::rt::impl
