// The vector exponential against std::exp, bit for bit: the edges of the C library's main path
// (overflow, underflow into denormals and zero, the tiny arguments, infinities, NaN), every run
// length around the vector width, and wide sweeps of arguments and bit patterns. The sweep of all
// 2^32 float bit patterns is DISABLED_ (about a minute): run it with
// --gtest_also_run_disabled_tests after any change to the kernel or the C library.
#include "runtime/models/common/vector_exp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/kernel_twins.h"

namespace vector_exp_test {
namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::testing::edge_values;
using zyvo::rt::testing::same_bits_or_nan;

template <typename T>
class VectorExpTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(VectorExpTest, Types);

// Runs the kernel over `args` and expects std::exp's bits for each.
template <typename T>
void expect_std_exp(const std::vector<T>& args) {
  std::vector<T> got = args;
  impl::exp_in_place(got.data(), got.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const T want = std::exp(args[i]);
    ASSERT_TRUE(same_bits_or_nan(got[i], want))
        << "exp(" << std::hexfloat << args[i] << ") = " << got[i] << ", std::exp " << want;
  }
}

// The arguments around every threshold of the float and double paths, each with its neighbours.
template <typename T>
std::vector<T> threshold_arguments() {
  const std::vector<double> thresholds = {88.0,
                                          0x1.62e42ep6,
                                          -0x1.9fe368p6,
                                          -0x1.9d1d9ep6,
                                          -87.33654,
                                          0x1p-54,
                                          0x1p-14,
                                          512.0,
                                          1024.0,
                                          709.782712893384,
                                          -708.3964185322641,
                                          -744.4400719213812,
                                          -745.1332191019412,
                                          0.5 * 0.6931471805599453,
                                          1.5 * 0.6931471805599453};
  std::vector<T> out = edge_values<T>();
  for (const double t : thresholds) {
    for (const double sign : {1.0, -1.0}) {
      T x = static_cast<T>(sign * t);
      for (int step = 0; step < 4; ++step) x = std::nextafter(x, -std::numeric_limits<T>::max());
      for (int step = 0; step < 9; ++step) {
        out.push_back(x);
        x = std::nextafter(x, std::numeric_limits<T>::max());
      }
    }
  }
  return out;
}

TYPED_TEST(VectorExpTest, ThresholdsAndEdgeValuesGiveStdExp) {
  expect_std_exp(threshold_arguments<TypeParam>());
}

TYPED_TEST(VectorExpTest, EveryRunLengthGivesStdExp) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> value(-20.0, 20.0);
  for (int n = 0; n <= 17; ++n) {
    std::vector<TypeParam> args(static_cast<size_t>(n));
    for (auto& a : args) a = static_cast<TypeParam>(value(rng));
    // A special value in the middle of a vector: its lane falls back, the others do not.
    if (n > 5) args[5] = std::numeric_limits<TypeParam>::quiet_NaN();
    expect_std_exp(args);
  }
}

TYPED_TEST(VectorExpTest, WideSweepsGiveStdExp) {
  using T = TypeParam;
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  std::mt19937_64 rng(32);
  std::vector<T> args;
  // Arguments over the whole finite range of results, near zero, and raw bit patterns.
  const double hi = sizeof(T) == 4 ? 89.0 : 710.0;
  const double lo = sizeof(T) == 4 ? -104.0 : -746.0;
  std::uniform_real_distribution<double> wide(lo, hi), narrow(-1.0, 1.0);
  for (int i = 0; i < 400000; ++i) {
    args.push_back(static_cast<T>(wide(rng)));
    args.push_back(static_cast<T>(narrow(rng)));
    args.push_back(std::bit_cast<T>(static_cast<Bits>(rng())));
  }
  expect_std_exp(args);
}

TEST(VectorExpExhaustive, DISABLED_EveryFloatGivesStdExpf) {
  std::vector<float> args(1 << 20);
  for (uint64_t start = 0; start < (uint64_t{1} << 32); start += args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      args[i] = std::bit_cast<float>(static_cast<uint32_t>(start + i));
    }
    expect_std_exp(args);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vector_exp_test
