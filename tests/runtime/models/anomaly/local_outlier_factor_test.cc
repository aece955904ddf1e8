// Local outlier factor: the neighbour search (clamped k, ties to the lower index, NaN last,
// exclusion), the Minkowski distances, the precomputed tables and the score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "anomaly_test_util.h"

namespace local_outlier_factor_test {
namespace {

using zyvo::rt::impl::make_local_outlier_factor_node;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LocalOutlierFactorTest, PrecomputesWithOneNeighbourFewerThanScoring) {
  // Rows 0, 1, 3 on a line, n_neighbors 5: two neighbours per reference row, three per query.
  const auto node = make_local_outlier_factor_node({0, 1, 3}, 3, 1, 5, "euclidean", 2.0, 0.0, {});
  const auto& lof = record_of(node);
  EXPECT_EQ(lof.k_distance, (std::vector<double>{3, 2, 3}));
  // reach(i -> j) = max(d, k_distance[j]); lrd = 1 / (mean + 1e-10).
  const std::vector<double> lrd = {1.0 / (2.5 + 1e-10), 1.0 / (3.0 + 1e-10), 1.0 / (2.5 + 1e-10)};
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(lof.lrd[i], lrd[i]) << i;
  std::vector<int> idx;
  std::vector<double> dist;
  const double query[] = {0.9};
  lof.knn(query, -1, idx, dist);
  EXPECT_EQ(idx, (std::vector<int>{1, 0, 2}));
  const double l = 1.0 / ((3.0 + 2.0 + 3.0) / 3.0 + 1e-10);
  EXPECT_DOUBLE_EQ(lof.local_reachability_density(query, -1), l);
  EXPECT_DOUBLE_EQ(lof.score_one(query), -(lrd[0] + lrd[1] + lrd[2]) / (3.0 * l));
}

TEST(LocalOutlierFactorTest, NeighbourOrderIsTotal) {
  struct Case {
    std::string what;
    std::vector<double> reference;  // one feature per row
    double query;
    int exclude;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"equal distances keep the lower index", {2, 0, 2, 0}, 1.0, -1, {0, 1, 2, 3}},
      {"NaN distances rank last", {kNaN, 5, kNaN, 1}, 0.0, -1, {3, 1, 0, 2}},
      {"the excluded row is left out", {1, 2, 3}, 1.0, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.reference.size());
    const auto node = make_local_outlier_factor_node(c.reference, n, 1, 10, "", 2.0, 0.0, {});
    std::vector<int> idx;
    std::vector<double> dist;
    record_of(node).knn(&c.query, c.exclude, idx, dist);
    EXPECT_EQ(idx, c.order) << c.what;
  }
}

TEST(LocalOutlierFactorTest, DistanceFollowsTheMinkowskiExponent) {
  struct Case {
    std::string metric;
    double p;
    double distance;  // from (0, 0) to (3, 4)
  };
  const Case cases[] = {
      {"euclidean", 7.0, 5.0},  {"manhattan", 2.0, 7.0},
      {"l1", 2.0, 7.0},         {"minkowski", 3.0, std::pow(91.0, 1.0 / 3.0)},
      {"chebyshev", kInf, 4.0}, {"minkowski", -kInf, 4.0},
  };
  for (const Case& c : cases) {
    const auto node = make_local_outlier_factor_node({3, 4}, 1, 2, 1, c.metric, c.p, 0.0, {});
    std::vector<int> idx;
    std::vector<double> dist;
    const double query[] = {0, 0};
    record_of(node).knn(query, -1, idx, dist);
    ASSERT_EQ(dist.size(), 1u);
    EXPECT_DOUBLE_EQ(dist[0], c.distance) << c.metric;
  }
}

TEST(LocalOutlierFactorTest, DegenerateReferencesScoreZeroOrFinite) {
  const double query[] = {1.0};
  // No reference rows: no neighbours, score 0.
  EXPECT_EQ(
      record_of(make_local_outlier_factor_node({}, 0, 1, 3, "", 2.0, 0.0, {})).score_one(query),
      0.0);
  // Duplicate rows: every reach distance 0 keeps the density finite, the score -1.
  const auto dup = make_local_outlier_factor_node({1, 1, 1}, 3, 1, 2, "", 2.0, 0.0, {});
  EXPECT_DOUBLE_EQ(record_of(dup).score_one(query), -1.0);
  // A NaN query stays finite.
  const double nan_query[] = {kNaN};
  EXPECT_TRUE(std::isfinite(record_of(dup).score_one(nan_query)));
}

TEST(LocalOutlierFactorTest, TablesWithoutFeaturesAreWhatTheSearchGives) {
  // Filled without a search, the tables must hold what knn and the density give for each row:
  // every distance is that of two empty rows (0, or for p < 0 infinity, for a NaN p NaN).
  struct Case {
    int samples, neighbours;
    double p;
  };
  const Case cases[] = {{0, 3, 2.0},  {1, 3, 2.0}, {2, 1, 2.0},  {5, 2, 2.0},  {5, 10, 1.0},
                        {6, 3, kInf}, {6, 3, 3.0}, {6, 3, -1.0}, {6, 3, kNaN}, {7, 6, 0.5}};
  for (const Case& c : cases) {
    const auto node =
        make_local_outlier_factor_node({}, c.samples, 0, c.neighbours, "", c.p, 0, {});
    const auto& lof = record_of(node);
    ASSERT_EQ(lof.k_distance.size(), static_cast<size_t>(c.samples));
    ASSERT_EQ(lof.lrd.size(), static_cast<size_t>(c.samples));
    for (int i = 0; i < c.samples; ++i) {
      std::vector<int> idx;
      std::vector<double> dist;
      lof.knn(nullptr, i, idx, dist);
      const double k_distance = dist.empty() ? 0.0 : dist.back();
      const double lrd = lof.local_reachability_density(nullptr, i);
      const std::string what = std::to_string(c.samples) + " samples, k " +
                               std::to_string(c.neighbours) + ", p " + std::to_string(c.p);
      EXPECT_EQ(std::memcmp(&lof.k_distance[i], &k_distance, sizeof(double)), 0) << what;
      EXPECT_EQ(std::memcmp(&lof.lrd[i], &lrd, sizeof(double)), 0) << what;
    }
  }
}

TEST(LocalOutlierFactorTest, PrecomputeStepsGrowWithThePairsTheirRankingAndTheirTerms) {
  using zyvo::rt::impl::lof_precompute_steps;
  // Two scans of the other rows per row; 32 + 8 x bit_width(k) per pair for the ranking.
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 2.0), 2ull * 1000 * 999 * (32 + 8 * 5 + 4));
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 1.0), lof_precompute_steps(1000, 4, 20, 2.0));
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, kInf), lof_precompute_steps(1000, 4, 20, 2.0));
  // A general exponent's terms are powers.
  EXPECT_EQ(lof_precompute_steps(1000, 4, 20, 3.0), 2ull * 1000 * 999 * (32 + 8 * 5 + 4 * 64));
  // More neighbours than samples rank as many as there are; fewer than one rank as one.
  EXPECT_EQ(lof_precompute_steps(10, 1, 1000, 2.0), 2ull * 10 * 9 * (32 + 8 * 4 + 1));
  EXPECT_EQ(lof_precompute_steps(10, 1, -5, 2.0), 2ull * 10 * 9 * (32 + 8 * 1 + 1));
  // No search: no features, or fewer than two samples.
  EXPECT_EQ(lof_precompute_steps(65000, 0, 20, 2.0), 0u);
  EXPECT_EQ(lof_precompute_steps(1, 8, 20, 2.0), 0u);
  // Products beyond 64 bits saturate.
  EXPECT_EQ(lof_precompute_steps(2000000000, 2000000000, 20, 3.0), UINT64_MAX);
}

}  // namespace
}  // namespace local_outlier_factor_test
