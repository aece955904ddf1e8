#include "runtime/models/tree/nan_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace zyvo::rt::impl {
namespace nan_scan_test {
namespace {

template <typename T>
class NanScanTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NanScanTest, Precisions);

// Values that are not NaN but sit next to it in bits: infinities, the largest finite value,
// subnormals and signed zeros.
template <typename T>
std::vector<T> non_nan_values() {
  using L = std::numeric_limits<T>;
  return {T(0),           -T(0),    T(1),        -T(2.5),         L::infinity(),
          -L::infinity(), L::max(), L::lowest(), L::denorm_min(), -L::denorm_min()};
}

// NaNs of both signs, quiet and signalling, with payloads.
template <typename T>
std::vector<T> nans() {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  const Bits exponent = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
  const Bits sign = Bits{1} << (sizeof(T) * 8 - 1);
  return {std::numeric_limits<T>::quiet_NaN(), std::bit_cast<T>(exponent | 1),
          std::bit_cast<T>(sign | exponent | 12345), std::bit_cast<T>(Bits(~Bits{0}))};
}

TYPED_TEST(NanScanTest, AgreesWithTheScalarTwinAtEveryLengthAndPosition) {
  using T = TypeParam;
  std::mt19937 rng(7);  // fixed seed
  const std::vector<T> plain = non_nan_values<T>();
  for (int64_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1001}) {
    std::vector<T> data(static_cast<size_t>(n) + 1);
    for (T& x : data) x = plain[rng() % plain.size()];
    EXPECT_FALSE(contains_nan(data.data(), n)) << "n " << n;
    EXPECT_EQ(contains_nan(data.data(), n), contains_nan_scalar(data.data(), n));
    for (T nan : nans<T>()) {
      for (int64_t at = 0; at < n; ++at) {
        const T saved = data[static_cast<size_t>(at)];
        data[static_cast<size_t>(at)] = nan;
        ASSERT_TRUE(contains_nan(data.data(), n)) << "n " << n << " at " << at;
        ASSERT_EQ(contains_nan(data.data(), n), contains_nan_scalar(data.data(), n));
        data[static_cast<size_t>(at)] = saved;
      }
      // A NaN just past the end is not read.
      data[static_cast<size_t>(n)] = nan;
      EXPECT_FALSE(contains_nan(data.data(), n)) << "n " << n << " NaN past the end";
      data[static_cast<size_t>(n)] = T(0);
    }
  }
  EXPECT_FALSE(contains_nan(static_cast<const T*>(nullptr), -3));
}

}  // namespace
}  // namespace nan_scan_test
}  // namespace zyvo::rt::impl
