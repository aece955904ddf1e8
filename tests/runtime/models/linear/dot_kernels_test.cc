/*
 * Checks the vector kernels dot, dot_four_rows and dot_of_ones in float and double, by two
 * measures. Against a long double sum, a result may be off by a rounding allowance, because the
 * kernel and its scalar twin may add in different orders. Kernels that must be interchangeable
 * have to give equal results: a row scored in a block of four or alone, and a list of columns
 * holding one or the dense row it stands for. Random inputs take their seeds from the length, so a
 * failing length can be run again.
 */
#include "runtime/models/linear/dot_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zyvo::rt::impl {
namespace dot_kernels_test {
namespace {

template <typename T>
std::vector<T> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // Values are drawn in double and then narrowed, so both precisions see the same numbers up to
  // rounding.
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<T> out(n);
  for (T& v : out) v = static_cast<T>(dist(rng));
  return out;
}

// The exact sum in long double and the rounding allowance of any summation order: a few units of
// T's epsilon per partial sum on the magnitude of the products.
template <typename T>
void expect_close_to_exact(T got, const T* a, const T* b, int n, const char* what) {
  long double exact = 0, magnitude = 0;
  for (int i = 0; i < n; ++i) {
    exact += static_cast<long double>(a[i]) * b[i];
    magnitude += std::fabs(static_cast<long double>(a[i]) * b[i]);
  }
  // The division is on integers: n = 513 allows 64 + 4 = 68 epsilons of the magnitude, n = 7
  // allows 4. The magnitude adds absolute values, so the bound still holds a sensible size when
  // the products cancel. For n = 0 it is zero and only an exact zero passes.
  const long double allowance = (n / 8 + 4) * std::numeric_limits<T>::epsilon() * magnitude;
  EXPECT_LE(std::fabs(static_cast<long double>(got) - exact), allowance) << what << " n=" << n;
}

template <typename T>
class DotKernelsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DotKernelsTest, Precisions);

// Lengths around every block and vector boundary of both precisions.
const int kLengths[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 200, 511, 513};

TYPED_TEST(DotKernelsTest, DotAgreesWithTheScalarTwin) {
  using T = TypeParam;
  for (int n : kLengths) {
    const std::vector<T> a = random_values<T>(n, 11u + n);
    const std::vector<T> b = random_values<T>(n, 97u + n);
    const T fast = dot(a.data(), b.data(), n);
    const T plain = reference::dot(a.data(), b.data(), n);
    expect_close_to_exact(fast, a.data(), b.data(), n, "kernel");
    expect_close_to_exact(plain, a.data(), b.data(), n, "reference");
    // 32 bytes hold 8 floats or 4 doubles, so equality is asked at lengths 0, 1, 3, 4 and 7 in
    // float and at 0, 1 and 3 in double.
    if (n < 32 / static_cast<int>(sizeof(T))) {
      EXPECT_EQ(fast, plain) << "below one vector both are the same fma chain, n=" << n;
    }
  }
}

TYPED_TEST(DotKernelsTest, FourRowsAgreeWithTheScalarTwinAndWithOneRowAtATime) {
  using T = TypeParam;
  for (int n : kLengths) {
    // With pad 3 the rows start n + 3 values apart and the gap holds random numbers, so stepping
    // by n or reading past a row's end changes the score.
    for (int pad : {0, 3}) {
      const int stride = n + pad;
      const std::vector<T> x = random_values<T>(4 * static_cast<size_t>(stride), 5u + n);
      const std::vector<T> w = random_values<T>(n, 7u + n);
      T fast[4], plain[4];
      dot_four_rows(x.data(), stride, w.data(), n, fast);
      reference::dot_four_rows(x.data(), stride, w.data(), n, plain);
      for (int q = 0; q < 4; ++q) {
        const T* row = x.data() + q * stride;
        expect_close_to_exact(fast[q], row, w.data(), n, "four-row kernel");
        // A row's score must not depend on the rows it is scored with.
        EXPECT_EQ(fast[q], dot(row, w.data(), n)) << "row " << q << " n=" << n;
        expect_close_to_exact(plain[q], row, w.data(), n, "four-row reference");
        EXPECT_EQ(plain[q], reference::dot(row, w.data(), n));
      }
    }
  }
}

// Weights that make the order of additions show: signed zeros, denormals, and magnitudes far
// apart, so a one added in another lane or order changes the bits.
template <typename T>
std::vector<T> awkward_weights(int n, unsigned seed) {
  std::mt19937 rng(seed);
  // In both precisions 1e20 + 1 - 1e20 gives 0, while 1e20 - 1e20 + 1 gives 1.
  const T kinds[] = {T(0),
                     -T(0),
                     std::numeric_limits<T>::denorm_min(),
                     -std::numeric_limits<T>::denorm_min(),
                     T(1e20),
                     -T(1e20),
                     T(1),
                     T(-3.25)};
  std::uniform_int_distribution<int> pick(0, 11);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<T> w(static_cast<size_t>(n));
  for (T& v : w) {
    const int k = pick(rng);
    // Picks 0 to 7 take a special value and 8 to 11 a random one, so about a third of the weights
    // are ordinary.
    v = k < 8 ? kinds[k] : static_cast<T>(dist(rng));
  }
  return w;
}

TYPED_TEST(DotKernelsTest, DotOfOnesIsDotOfItsIndicatorRowBitForBit) {
  using T = TypeParam;
  for (int n : kLengths) {
    // Round 0 uses column n - 1, which an empty row does not have.
    if (n == 0) continue;
    std::mt19937 rng(1234u + n);
    for (int round = 0; round < 40; ++round) {
      const std::vector<T> w = awkward_weights<T>(n, 31u * round + n);
      // The last column alone, the first alone, every column, then a few anywhere.
      std::vector<int32_t> all(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) all[static_cast<size_t>(c)] = c;
      std::vector<int32_t> columns;
      if (round == 0) {
        columns = {n - 1};
      } else if (round == 1) {
        columns = {0};
      } else if (round == 2) {
        columns = all;
      } else {
        std::shuffle(all.begin(), all.end(), rng);
        // Takes one to nine distinct columns, capped at n, from the front of the shuffled list;
        // the sort then restores the ascending order the other rounds also pass.
        columns.assign(all.begin(), all.begin() + std::min(1 + static_cast<int>(rng() % 9), n));
        std::sort(columns.begin(), columns.end());
      }
      std::vector<T> row(static_cast<size_t>(n), T(0));
      for (const int32_t c : columns) row[static_cast<size_t>(c)] = T(1);
      const T dense = dot(row.data(), w.data(), n);
      const T ones = dot_of_ones(columns.data(), static_cast<int>(columns.size()), w.data(), n);
      // EXPECT_EQ treats +0 and -0 as equal, so the sign bit needs its own check.
      EXPECT_EQ(std::signbit(dense), std::signbit(ones)) << "n=" << n << " round " << round;
      if (std::isnan(dense)) {
        EXPECT_TRUE(std::isnan(ones));
      } else {
        EXPECT_EQ(dense, ones) << "n=" << n << " round " << round;
      }
    }
    // A row with no ones at all: dot's +0.
    const std::vector<T> w = awkward_weights<T>(n, 7u);
    EXPECT_FALSE(std::signbit(dot_of_ones<T>(nullptr, 0, w.data(), n)));
  }
}

TYPED_TEST(DotKernelsTest, NonFiniteValuesPropagate) {
  using T = TypeParam;
  for (int n : {5, 40}) {
    std::vector<T> a(n, T(1)), b(n, T(1));
    a[n - 2] = std::numeric_limits<T>::quiet_NaN();
    EXPECT_TRUE(std::isnan(dot(a.data(), b.data(), n))) << n;
    // b is all ones, so no zero factor or opposite infinity can turn this sum into NaN.
    a[n - 2] = std::numeric_limits<T>::infinity();
    EXPECT_EQ(dot(a.data(), b.data(), n), std::numeric_limits<T>::infinity()) << n;
  }
}

}  // namespace
}  // namespace dot_kernels_test
}  // namespace zyvo::rt::impl
