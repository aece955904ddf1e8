// Elliptic-envelope scores: the negated squared Mahalanobis distance, an asymmetric precision
// (rows against columns), the identity stored or formed without a matrix, no features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "anomaly_test_util.h"

namespace elliptic_envelope_test {
namespace {

// Scores rows through record_of(node).score_one, reaching the record directly. One test compares
// against hand-worked scores, passing each case's location and precision straight to the factory.
// The other builds two nodes on the same random location, one given an explicit identity and one
// an empty precision, and requires the same result from both on ordinary and special rows.
TEST(EllipticEnvelopeTest, ScoreIsTheNegatedQuadraticForm) {
  struct Case {
    std::string what;
    std::vector<double> location, precision, row;
    double score;
  };
  const Case cases[] = {
      {"identity: minus the squared distance", {1, 2}, {1, 0, 0, 1}, {4, 6}, -25.0},
      // d = (1, 2): d0 (2 d0 + 1 d1) + d1 (0 d0 + 3 d1) = 4 + 12.
      {"asymmetric precision", {0, 0}, {2, 1, 0, 3}, {1, 2}, -16.0},
      {"at the centre", {5, 5}, {2, 1, 0, 3}, {5, 5}, 0.0},
      {"no features", {}, {}, {}, 0.0},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.location.size());
    const auto node =
        zyvo::rt::impl::make_elliptic_envelope_node(c.location, c.precision, n, 0.0, {});
    // The identity case has d = (3, 4), so the score is -(9 + 16) = -25. EXPECT_DOUBLE_EQ takes
    // -0.0 and 0.0 as equal, so a negated zero sum also passes at the centre.
    EXPECT_DOUBLE_EQ(record_of(node).score_one(c.row.data()), c.score) << c.what;
  }
}

TEST(EllipticEnvelopeTest, AnEmptyPrecisionScoresAsAStoredIdentityBitForBit) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(11);
  std::normal_distribution<double> value(0, 3);
  // Widths around the vector kernel's block sizes, one feature included.
  for (const int n : {1, 2, 3, 5, 16, 17, 40, 67}) {
    std::vector<double> location(n);
    for (double& v : location) v = value(rng);
    std::vector<double> identity(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) identity[static_cast<size_t>(i) * n + i] = 1.0;
    const auto stored = zyvo::rt::impl::make_elliptic_envelope_node(location, identity, n, 0, {});
    const auto formed = zyvo::rt::impl::make_elliptic_envelope_node(location, {}, n, 0, {});
    std::vector<std::vector<double>> rows = {location};  // d = 0: a zero score
    for (int k = 0; k < 20; ++k) {
      std::vector<double> row(n);
      for (double& v : row) v = value(rng);
      rows.push_back(row);
    }
    for (const double special : {kInf, -kInf, kNaN, 1e200, -0.0}) {
      std::vector<double> row = location;
      // Only the middle feature leaves the location, so its effect is isolated. 1e200 overflows
      // when squared, and in the full product an infinity meets the stored off-diagonal zeros and
      // gives NaN, which a plain sum of squares would miss.
      row[n / 2] = special;
      rows.push_back(row);
    }
    for (const auto& row : rows) {
      const double want = record_of(stored).score_one(row.data());
      const double got = record_of(formed).score_one(row.data());
      // NaNs may differ in sign or payload, so they only have to be NaN on both sides. Other
      // scores go through memcmp, which also tells -0.0 from 0.0.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << n << " features: " << got;
      } else {
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << n << " features: " << got << " vs " << want;
      }
    }
  }
}

}  // namespace
}  // namespace elliptic_envelope_test
