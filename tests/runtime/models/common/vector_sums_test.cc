// The AVX2 dot product and squared distance against their in-order scalar twins, over lengths
// that cover every block size and tail, in float and double.
#include "runtime/models/common/vector_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vector_sums_test {
namespace {

template <typename T>
class VectorSumsTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(VectorSumsTest, Types);

TYPED_TEST(VectorSumsTest, AgreeWithTheScalarTwinOnEveryLength) {
  using T = TypeParam;
  const unsigned seed = 16;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  for (int n = 0; n <= 75; ++n) {
    std::vector<T> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    double abs_dot = 0, abs_sq = 0;
    for (int i = 0; i < n; ++i) {
      a[i] = static_cast<T>(value(rng));
      b[i] = static_cast<T>(value(rng));
      abs_dot += std::fabs(static_cast<double>(a[i]) * b[i]);
      abs_sq += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    }
    // The orders differ; the bound is the rounding of a sum of n terms of these magnitudes.
    const double eps = sizeof(T) == 4 ? 1.2e-7 : 2.3e-16;
    EXPECT_NEAR(zyvo::rt::impl::dot_product(a.data(), b.data(), n),
                zyvo::rt::impl::reference::dot_product(a.data(), b.data(), n),
                2 * (n + 1) * eps * abs_dot)
        << "n " << n << " seed " << seed;
    EXPECT_NEAR(zyvo::rt::impl::squared_distance(a.data(), b.data(), n),
                zyvo::rt::impl::reference::squared_distance(a.data(), b.data(), n),
                2 * (n + 1) * eps * abs_sq)
        << "n " << n << " seed " << seed;
  }
}

TYPED_TEST(VectorSumsTest, SquaredDistanceOfNearbyFarPointsDoesNotCancel) {
  using T = TypeParam;
  // Points far from the origin and 1/64 apart in each of 40 coordinates: the expanded form
  // |a|^2 - 2ab + |b|^2 loses every digit here, the direct sum is exact.
  std::vector<T> a(40, T(4096)), b(40, T(4096) + T(1) / T(64));
  EXPECT_EQ(zyvo::rt::impl::squared_distance(a.data(), b.data(), 40), T(40) / T(4096));
  EXPECT_EQ(zyvo::rt::impl::squared_distance(a.data(), a.data(), 40), T(0));
}

}  // namespace
}  // namespace vector_sums_test
