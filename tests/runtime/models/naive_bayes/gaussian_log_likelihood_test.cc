// The vectorised Gaussian log-likelihoods against their in-order scalar twin: bit for bit, for
// row counts around the lane width (blocks of rows in the lanes, the rows past them with classes
// in the lanes), class counts around the lane width, and with edge values (NaN, infinities,
// signed zeros, denormals) in rows and tables, in float and double.
#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/kernel_twins.h"

namespace gaussian_log_likelihood_test {
namespace {

template <typename T>
class GaussianLogLikelihoodTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GaussianLogLikelihoodTest, Types);

TYPED_TEST(GaussianLogLikelihoodTest, MatchesTheScalarTwinBitForBit) {
  using T = TypeParam;
  using zyvo::rt::testing::values_with_edges;
  const unsigned seed = 103;
  std::mt19937 rng(seed);
  // No edge values, then one in every 7th and 3rd value of the rows and the tables.
  for (const size_t every : {size_t{0}, size_t{7}, size_t{3}}) {
    for (const int F : {0, 1, 3, 13}) {
      for (const int C : {1, 2, 5, 8, 9, 17}) {
        const size_t cells = static_cast<size_t>(C) * F;
        const std::vector<T> means = values_with_edges<T>(cells, rng, -3, 3, every);
        const std::vector<T> variances = values_with_edges<T>(cells, rng, 0.01, 5, every);
        std::vector<T> log_terms(cells);
        for (size_t i = 0; i < cells; ++i) {
          log_terms[i] = std::log(static_cast<T>(6.283185307179586) * variances[i]);
        }
        const std::vector<T> class_lanes = zyvo::rt::impl::gaussian_class_lanes(
            means.data(), variances.data(), log_terms.data(), C, F);
        std::vector<T> columns(static_cast<size_t>(F) * zyvo::rt::impl::kGaussianBlockRows<T>);
        for (const int rows : {0, 1, 3, 4, 7, 8, 9, 17}) {
          const std::vector<T> X =
              values_with_edges<T>(static_cast<size_t>(rows) * F, rng, -3, 3, every);
          std::vector<T> fast(static_cast<size_t>(rows) * C + 1, T(7)), plain(fast);
          zyvo::rt::impl::gaussian_log_likelihoods(X.data(), rows, F, C, means.data(),
                                                   variances.data(), log_terms.data(),
                                                   class_lanes.data(), fast.data(), columns.data());
          zyvo::rt::impl::reference::gaussian_log_likelihoods(
              X.data(), rows, F, C, means.data(), variances.data(), log_terms.data(), plain.data());
          ASSERT_EQ(fast.back(), T(7));  // nothing written past rows x C
          for (size_t i = 0; i < fast.size(); ++i) {
            ASSERT_TRUE(zyvo::rt::testing::same_bits_or_nan(fast[i], plain[i]))
                << "F " << F << " C " << C << " rows " << rows << " every " << every << " cell "
                << i << " seed " << seed << ": " << fast[i] << " vs " << plain[i];
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace gaussian_log_likelihood_test
