// The vector row-times-upper-factor product against its in-order scalar twin: sizes on both sides
// of the vector threshold and around the lane widths, and entries below the diagonal that must
// never be read.
#include "runtime/models/clustering/triangular_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace triangular_kernels_test {
namespace {

template <typename T>
class TriangularKernelsTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TriangularKernelsTest, Types);

TYPED_TEST(TriangularKernelsTest, VectorProductEqualsTheScalarTwin) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  for (const int n : {0, 1, 3, 5, 8, 17, 31, 32, 33, 36, 40, 64, 71}) {
    std::vector<TypeParam> d(n), U(static_cast<size_t>(n) * n), fast(n), slow(n);
    for (auto& v : d) v = static_cast<TypeParam>(value(rng));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Below the diagonal: NaN, which would poison any sum that read it.
        U[i * n + j] = j < i ? std::numeric_limits<TypeParam>::quiet_NaN()
                             : static_cast<TypeParam>(value(rng));
      }
    }
    zyvo::rt::impl::upper_triangular_product(d.data(), U.data(), n, fast.data());
    zyvo::rt::impl::reference::upper_triangular_product(d.data(), U.data(), n, slow.data());
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(std::isnan(fast[i])) << "n=" << n << " i=" << i;
      EXPECT_EQ(fast[i], slow[i]) << "n=" << n << " i=" << i;  // same terms, same order
    }
  }
}

TYPED_TEST(TriangularKernelsTest, ScalarTwinIsTheRowTimesTheFactor) {
  // d = (1, 2), U = [[3, 5], [., 7]]: y = (1·3, 1·5 + 2·7); the transposed product U·d would
  // give (3 + 10, 14).
  const TypeParam d[2] = {1, 2};
  const TypeParam U[4] = {3, 5, 100, 7};
  TypeParam y[2];
  zyvo::rt::impl::reference::upper_triangular_product(d, U, 2, y);
  EXPECT_EQ(y[0], TypeParam(3));
  EXPECT_EQ(y[1], TypeParam(19));
}

}  // namespace
}  // namespace triangular_kernels_test
