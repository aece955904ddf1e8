/*
 * Checks the vectorised dense_layer and relu kernels in float and double against their scalar
 * reference twins. Inputs come from fixed seeds, both versions run on equal buffers, and the
 * results are compared by their bits. As two twins could share a mistake, the layer is also held
 * to a long double sum with a rounding bound, and relu to a written-out list of results.
 */
#include "runtime/models/neural_network/dense_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zyvo::rt::impl {
namespace dense_kernels_test {
namespace {

// The numbers are drawn in double and then rounded, so float and double runs use the same
// sequence. A generator per call makes the data depend on the size and seed alone.
template <typename T>
std::vector<T> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.5, 1.5);
  std::vector<T> out(n);
  for (T& v : out) v = static_cast<T>(dist(rng));
  return out;
}

// Compares bytes because == would accept -0 for +0 and reject a NaN that equals itself bit for
// bit.
template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
class DenseKernelsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DenseKernelsTest, Precisions);

// Every row count of a partial block, full blocks with and without a rest, one or more panels of
// units with a one-vector rest, and input counts around the vector width. Strides are wider than
// the data so a kernel that ignores them reads the wrong values.
TYPED_TEST(DenseKernelsTest, ProductAgreesBitForBitWithTheScalarTwin) {
  using T = TypeParam;
  // The unit counts below are whole multiples of the lane count, so no output vector is partly
  // filled.
  constexpr int L = kNetworkLanes<T>;
  for (int rows : {1, 2, 3, 4, 5, 6, 7, 13, 97}) {
    for (int n_in : {0, 1, 5, 17, 64}) {
      for (int units : {L, 2 * L, 3 * L, 5 * L, 8 * L, 13 * L}) {
        const int lda = n_in + 3;
        const int ldc = units + L;
        const auto A = random_values<T>(static_cast<size_t>(rows) * lda, 3u * rows + n_in);
        // The weights are laid out by input first: the weight from input i to unit o is at i *
        // units + o, so the units of one input are adjacent.
        const auto Wt = random_values<T>(static_cast<size_t>(n_in) * units, 7u + units);
        const auto bias = random_values<T>(units, 11u);
        // Both buffers start at -7, so the comparison over the whole buffer also covers the
        // padding between rows.
        std::vector<T> fast(static_cast<size_t>(rows) * ldc, T(-7));
        std::vector<T> plain = fast;
        dense_layer(A.data(), lda, rows, Wt.data(), bias.data(), n_in, units, fast.data(), ldc);
        reference::dense_layer(A.data(), lda, rows, Wt.data(), bias.data(), n_in, units,
                               plain.data(), ldc);
        for (size_t i = 0; i < fast.size(); ++i) {
          ASSERT_TRUE(same_bits(fast[i], plain[i]))
              << "rows=" << rows << " n_in=" << n_in << " units=" << units << " @" << i << ": "
              << fast[i] << " vs " << plain[i];
        }
        // The padding beyond `units` in each output row is left alone; the sums are close to the
        // exact ones.
        for (int r = 0; r < rows; ++r) {
          for (int o = 0; o < ldc; ++o) {
            const T got = fast[static_cast<size_t>(r) * ldc + o];
            if (o >= units) {
              EXPECT_EQ(got, T(-7));
              continue;
            }
            // The bound scales with the sum of the absolute terms, not with the result, because
            // terms of opposite sign can cancel to nearly 0 while their rounding errors remain.
            // With 64 inputs it allows 66 epsilons of that sum.
            long double exact = bias[o], magnitude = std::fabs(bias[o]);
            for (int i = 0; i < n_in; ++i) {
              const long double p = static_cast<long double>(A[r * lda + i]) * Wt[i * units + o];
              exact += p;
              magnitude += std::fabs(p);
            }
            EXPECT_LE(std::fabs(got - exact),
                      (n_in + 2) * std::numeric_limits<T>::epsilon() * magnitude);
          }
        }
      }
    }
  }
}

TYPED_TEST(DenseKernelsTest, ReluTurnsNaNAndNegativesIntoZeroLikeItsTwin) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  const std::vector<T> input = {nan, -1, T(-0.0), 0, T(0.25), inf, -inf, 3,
                                nan, 2,  -nan,    5, -4,      nan, 1};
  // The expected zeros are all +0, also for the inputs -0 and -NaN, and the bit comparison holds
  // both versions to that.
  const std::vector<T> want = {0, 0, 0, 0, T(0.25), inf, 0, 3, 0, 2, 0, 5, 0, 0, 1};
  // Running each prefix from 0 to 15 values moves the border between full vectors and the
  // remaining values across the special inputs.
  for (size_t n = 0; n <= input.size(); ++n) {
    std::vector<T> fast(input.begin(), input.begin() + n), plain = fast;
    relu(fast.data(), static_cast<int>(n));
    reference::relu(plain.data(), static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(same_bits(fast[i], want[i])) << "n=" << n << " @" << i << ": " << fast[i];
      EXPECT_TRUE(same_bits(plain[i], want[i])) << "n=" << n << " @" << i << ": " << plain[i];
    }
  }
}

}  // namespace
}  // namespace dense_kernels_test
}  // namespace zyvo::rt::impl
