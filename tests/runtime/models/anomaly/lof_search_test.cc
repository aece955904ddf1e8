// The local outlier factor's blocked search against knn, neighbour by neighbour: the same
// indices in the same order with the same distances, bit for bit, for reference rows searched
// among the others and for other rows searched among all, where the bounds skip pairs and where
// the values leave them no room (powers that underflow, squares that overflow, ties).
#include "runtime/models/anomaly/lof_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "anomaly_test_util.h"

namespace lof_search_test {
namespace {

using zyvo::rt::impl::LofCandidate;
using zyvo::rt::impl::make_local_outlier_factor_node;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows of `features` values: normal ones times the scale of their row, the scales taken in turn.
std::vector<double> rows_of(int rows, int features, const std::vector<double>& scales,
                            unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> out(static_cast<size_t>(rows) * features);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = normal(rng) * scales[(i / static_cast<size_t>(features)) % scales.size()];
  }
  return out;
}

// The first row whose neighbours differ from knn's, or "".
std::string first_difference(const zyvo::rt::impl::AnomalyDetectionNode::Impl& lof,
                             const std::vector<double>& queries, int rows, bool reference) {
  const int k = std::min(lof.n_neighbors, reference ? lof.n_samples - 1 : lof.n_samples);
  std::vector<std::vector<LofCandidate>> found(static_cast<size_t>(rows));
  zyvo::rt::impl::lof_search(lof, queries.data(), rows, reference ? 0 : -1, k, nullptr, nullptr,
                             [&](int row, const LofCandidate* neighbours, int count) {
                               found[static_cast<size_t>(row)].assign(neighbours,
                                                                      neighbours + count);
                             });
  for (int r = 0; r < rows; ++r) {
    std::vector<int> idx;
    std::vector<double> dist;
    lof.knn(queries.data() + static_cast<size_t>(r) * lof.n_features, reference ? r : -1, idx,
            dist);
    const std::vector<LofCandidate>& got = found[static_cast<size_t>(r)];
    bool same = got.size() == idx.size();
    for (size_t j = 0; same && j < idx.size(); ++j) {
      same = got[j].index == idx[j] && std::memcmp(&got[j].distance, &dist[j], sizeof(double)) == 0;
    }
    if (!same) return "row " + std::to_string(r);
  }
  return "";
}

TEST(LofSearchTest, NeighboursAreKnnsOneByOne) {
  struct Case {
    const char* what;
    int samples, features, neighbours;
    double p;
    std::vector<double> scales;  // of the rows, in turn
  };
  const Case cases[] = {
      {"euclidean", 600, 5, 20, 2.0, {1.0}},
      {"manhattan", 600, 5, 20, 1.0, {1.0}},
      {"chebyshev", 600, 5, 20, kInf, {1.0}},
      {"p = 3", 700, 5, 20, 3.0, {1.0}},
      {"p = 1.5", 600, 3, 20, 1.5, {1.0}},
      {"p = 64", 600, 3, 20, 64.0, {1.0}},
      {"p = 0.5", 400, 3, 20, 0.5, {1.0}},
      // Cubes in the denormals where the squares are normal (1e-108 to 1e-130), squares past
      // 2^1000 (1e160), denormal values.
      {"p = 3, every magnitude", 700, 3, 6, 3.0, {1.0, 1e160, 1e-108, 3e-109, 1e-130, 1e-310}},
      {"p = 3, one feature, tiny", 700, 1, 3, 3.0, {1e-108, 2e-108, 5e-109}},
      {"p = 64, small differences", 600, 2, 5, 64.0, {1e-5, 2e-6, 1.0, 1e-310}},
      {"p = 1.5, every magnitude", 600, 3, 6, 1.5, {1.0, 1e160, 1e-200, 1e-310}},
      {"euclidean, every magnitude", 600, 3, 6, 2.0, {1.0, 1e160, 1e-160, 1e-310}},
  };
  for (const Case& c : cases) {
    const std::vector<double> reference = rows_of(c.samples, c.features, c.scales, 3);
    const auto node = make_local_outlier_factor_node(reference, c.samples, c.features, c.neighbours,
                                                     "", c.p, 0.0, {});
    const auto& lof = record_of(node);
    EXPECT_EQ(first_difference(lof, reference, c.samples, true), "") << c.what << ", reference";
    const std::vector<double> queries = rows_of(200, c.features, c.scales, 4);
    EXPECT_EQ(first_difference(lof, queries, 200, false), "") << c.what << ", other rows";
  }
}

}  // namespace
}  // namespace lof_search_test
