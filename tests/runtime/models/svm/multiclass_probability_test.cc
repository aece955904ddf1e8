// Pairwise coupling of pair probabilities into class probabilities.
#include "runtime/models/svm/multiclass_probability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace multiclass_probability_test {
namespace {

using zyvo::rt::impl::multiclass_probability;

// The k x k matrix with r[i][j] = q(i, j) and r[j][i] = 1 - q(i, j) for i < j.
template <typename F>
std::vector<double> pair_matrix(int k, F q) {
  std::vector<double> r(static_cast<size_t>(k) * k, -1.0);  // the diagonal is never read
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j) {
      r[i * k + j] = q(i, j);
      r[j * k + i] = 1.0 - r[i * k + j];
    }
  }
  return r;
}

TEST(MulticlassProbabilityTest, UninformativeOrNaNPairsGiveTheUniformDistribution) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const int k : {1, 2, 3, 7, 150}) {
    for (const double q : {0.5, nan}) {
      const auto r = pair_matrix(k, [q](int, int) { return q; });
      std::vector<double> p(static_cast<size_t>(k));
      multiclass_probability(k, r.data(), p.data());
      for (int t = 0; t < k; ++t) EXPECT_EQ(p[t], 1.0 / k) << "k " << k << " q " << q;
    }
  }
}

TEST(MulticlassProbabilityTest, ConsistentPairsAreRecovered) {
  // Pair probabilities from a true distribution: r_ij = p_i / (p_i + p_j).
  const std::vector<double> truth = {0.5, 0.3, 0.2};
  const auto r = pair_matrix(3, [&](int i, int j) { return truth[i] / (truth[i] + truth[j]); });
  std::vector<double> p(3);
  multiclass_probability(3, r.data(), p.data());
  for (int t = 0; t < 3; ++t) EXPECT_NEAR(p[t], truth[t], 5e-3) << t;
  EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-9);
}

TEST(MulticlassProbabilityTest, TheFloorIsNotRenormalised) {
  // Class 0 wins every pair at the clamp's limit and class 2 loses every pair: the updates push
  // class 2 below 1e-7, the floor raises it, and nothing scales the others back down.
  const int k = 3;
  const auto r = pair_matrix(k, [](int i, int) { return i == 0 ? 0.9999999 : 0.9999999; });
  std::vector<double> p(k);
  multiclass_probability(k, r.data(), p.data());
  EXPECT_GE(p[2], 1e-7);
  EXPECT_GT(p[0], 0.99);
  EXPECT_GT(std::accumulate(p.begin(), p.end(), 0.0), 1.0);
}

}  // namespace
}  // namespace multiclass_probability_test
