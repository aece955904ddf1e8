// Selection of the nearest pairs: a partial selection plus a sort, NaN distances ranked last so
// that the order stays valid whatever the scan produced, and the inverse-distance weights.
#include "runtime/ops/features/neighbour_scan.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zyvo::rt::impl {
namespace neighbour_scan_test {
namespace {

TEST(NeighbourScan, SelectsTheNearestInOrderWithNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> distances;
    int64_t k;
    std::vector<int> expected;  // indices, ascending distance
  } cases[] = {
      {{3, 1, 2, 0}, 2, {3, 1}},
      {{3, 1, 2, 0}, 9, {3, 1, 2, 0}},
      {{3, 1, 2, 0}, 0, {}},
      {{3, 1, 2, 0}, -1, {}},
      {{nan, 5, nan, 1, nan, 2}, 3, {3, 5, 1}},
      {{nan, nan, 4}, 1, {2}},
      {{}, 3, {}},
  };
  for (const auto& c : cases) {
    std::vector<Ranked<float>> pairs;
    for (size_t i = 0; i < c.distances.size(); ++i)
      pairs.push_back({c.distances[i], static_cast<int32_t>(i)});
    const int64_t n = select_nearest(pairs, c.k);
    ASSERT_EQ(n, static_cast<int64_t>(c.expected.size())) << c.k;
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(pairs[i].index, c.expected[i]) << i;
  }
  // Within a radius: only those, ascending; a NaN distance is never within it.
  std::vector<Ranked<double>> within;
  const double d[] = {2.5, 0.5, std::numeric_limits<double>::quiet_NaN(), 1.0, 1.5, 0.0};
  for (int i = 0; i < 6; ++i) within.push_back({d[i], i});
  ASSERT_EQ(select_within(within, 1.0), 3);
  EXPECT_EQ(within[0].index, 5);
  EXPECT_EQ(within[1].index, 1);
  EXPECT_EQ(within[2].index, 3);
  // A long scan full of NaN orders without leaving the vector (a broken order could).
  std::vector<Ranked<double>> many;
  for (int i = 0; i < 5000; ++i)
    many.push_back({i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : double(i % 17), i});
  ASSERT_EQ(select_nearest(many, 5000), 5000);
  for (size_t i = 1; i < many.size(); ++i) EXPECT_FALSE(nearer(many[i], many[i - 1])) << i;
}

TEST(NeighbourScan, MetricNamesAndWeights) {
  EXPECT_EQ(metric_named("manhattan"), Metric::MANHATTAN);
  EXPECT_EQ(metric_named("cosine"), Metric::COSINE);
  EXPECT_EQ(metric_named("minkowski"), Metric::MINKOWSKI);
  EXPECT_EQ(metric_named("Manhattan"), Metric::EUCLIDEAN);
  EXPECT_EQ(inverse_distance_weight(0.5f), 2.0f);
  EXPECT_EQ(inverse_distance_weight(0.0f), 1e12f);
  EXPECT_EQ(inverse_distance_weight(1e-12f), 1e12f);
  EXPECT_EQ(inverse_distance_weight(std::numeric_limits<double>::infinity()), 0.0);
}

}  // namespace
}  // namespace neighbour_scan_test
}  // namespace zyvo::rt::impl
