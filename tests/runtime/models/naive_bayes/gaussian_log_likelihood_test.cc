// The vectorised Gaussian log-likelihoods against their in-order scalar twin: bit for bit, for
// row counts around the lane width, in float and double.
#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace gaussian_log_likelihood_test {
namespace {

template <typename T>
class GaussianLogLikelihoodTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GaussianLogLikelihoodTest, Types);

TYPED_TEST(GaussianLogLikelihoodTest, MatchesTheScalarTwinBitForBit) {
  using T = TypeParam;
  const unsigned seed = 103;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-3, 3), spread(0.01, 5);
  for (const int F : {0, 1, 3, 13}) {
    for (const int C : {1, 2, 5}) {
      std::vector<T> means(static_cast<size_t>(C) * F), variances(means.size()),
          log_terms(means.size());
      for (size_t i = 0; i < means.size(); ++i) {
        means[i] = static_cast<T>(value(rng));
        variances[i] = static_cast<T>(spread(rng));
        log_terms[i] = std::log(static_cast<T>(6.283185307179586) * variances[i]);
      }
      for (const int rows : {0, 1, 3, 4, 7, 8, 9, 17}) {
        std::vector<T> X(static_cast<size_t>(rows) * F);
        for (T& x : X) x = static_cast<T>(value(rng));
        std::vector<T> fast(static_cast<size_t>(rows) * C, T(7)), plain(fast);
        zyvo::rt::impl::gaussian_log_likelihoods(X.data(), rows, F, C, means.data(),
                                                 variances.data(), log_terms.data(), fast.data());
        zyvo::rt::impl::reference::gaussian_log_likelihoods(
            X.data(), rows, F, C, means.data(), variances.data(), log_terms.data(), plain.data());
        EXPECT_TRUE(fast.empty() ||
                    std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(T)) == 0)
            << "F " << F << " C " << C << " rows " << rows << " seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace gaussian_log_likelihood_test
