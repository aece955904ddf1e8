// The plain-distance kernels of the local outlier factor's search against minkowski, bit for
// bit: AVX2 everywhere, the wide twin where the CPU has AVX-512.
#include "runtime/models/anomaly/lof_plain_distances.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/cpu_features.h"
#include "runtime/models/anomaly/lof_distance.h"

namespace zyvo::rt::impl {
namespace lof_plain_distances_test {
namespace {

using Kernel = void (*)(const double*, int, int, const double*, int, bool, double*, size_t);

// Every (rows, width, count) of a few shapes, Manhattan and Chebyshev, with NaN, infinities,
// signed zeros and ties among the values; returns the first difference from minkowski.
std::string first_difference(Kernel kernel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 19);
  std::normal_distribution<double> normal(0, 1);
  // Five of the twenty draws give special values, so about a quarter of the entries are special.
  // The repeated 1.0 makes exact zero differences, and two infinities of the same sign subtract to
  // NaN even where no input is NaN. The fixed seed repeats the same data for both kernels.
  const auto value = [&] {
    switch (pick(rng)) {
      case 0:
        return nan;
      case 1:
        return inf;
      case 2:
        return -inf;
      case 3:
        return -0.0;
      case 4:
        return 1.0;
      default:
        return normal(rng);
    }
  };
  for (int width : {1, 2, 3, 9, 17}) {
    // A count of 7 fills no whole number of AVX2's four-double or AVX-512's eight-double vectors,
    // 8 fits both, and 100 fits only the former.
    for (int count : {1, 7, 8, 100, kLofChunkRows}) {
      for (int rows : {1, 3, 4, 6}) {
        std::vector<double> reference(static_cast<size_t>(count) * width),
            queries(static_cast<size_t>(rows) * width);
        for (double& v : reference) v = value();
        for (double& v : queries) v = value();
        // The kernel reads this rearranged copy while minkowski reads the original rows, so a
        // mistake in the layout also shows up as a difference.
        const std::vector<double> columns = lof_chunk_columns(reference.data(), count, width);
        for (bool sum : {true, false}) {
          // Each query row's results start kLofChunkRows apart whatever the count is. With a count
          // of 7, row 1 starts at kLofChunkRows, not at 7, and only the first 7 entries of each
          // row are compared.
          std::vector<double> out(static_cast<size_t>(rows) * kLofChunkRows);
          kernel(queries.data(), rows, width, columns.data(), count, sum, out.data(),
                 kLofChunkRows);
          for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < count; ++c) {
              const double expected = minkowski(queries.data() + static_cast<size_t>(r) * width,
                                                reference.data() + static_cast<size_t>(c) * width,
                                                width, sum ? 1.0 : inf);
              const double got = out[static_cast<size_t>(r) * kLofChunkRows + c];
              // Comparing bytes lets equal NaNs match, which == would reject, and tells -0.0 from
              // 0.0. A NaN result must therefore carry the same sign and payload as minkowski's.
              if (std::memcmp(&expected, &got, sizeof got) != 0) {
                return (sum ? "manhattan" : "chebyshev") + std::string(", width ") +
                       std::to_string(width) + ", count " + std::to_string(count) + ", row " +
                       std::to_string(r) + ", reference row " + std::to_string(c) + ": " +
                       std::to_string(got) + " against " + std::to_string(expected);
              }
            }
          }
        }
      }
    }
  }
  // An empty string means that no shape differed; otherwise the caller's EXPECT_EQ prints the
  // description of the first mismatch.
  return "";
}

TEST(LofPlainDistancesTest, Avx2KernelGivesMinkowskisBits) {
  EXPECT_EQ(first_difference(&avx2::lof_plain_distances), "");
}

TEST(LofPlainDistancesTest, WideKernelGivesMinkowskisBits) {
  // The check must come before the call, since AVX-512 instructions fault on a CPU without them.
  if (!cpu_has_avx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  EXPECT_EQ(first_difference(&avx512::lof_plain_distances), "");
}

}  // namespace
}  // namespace lof_plain_distances_test
}  // namespace zyvo::rt::impl
