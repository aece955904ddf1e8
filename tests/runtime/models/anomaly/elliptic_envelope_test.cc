// Elliptic-envelope scores: the negated squared Mahalanobis distance, an asymmetric precision
// (rows against columns), the identity, no features.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anomaly_test_util.h"

namespace elliptic_envelope_test {
namespace {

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
    EXPECT_DOUBLE_EQ(record_of(node).score_one(c.row.data()), c.score) << c.what;
  }
}

}  // namespace
}  // namespace elliptic_envelope_test
