// The AVX2 row sums against their scalar twins: the same bits for lengths around the block of
// eight, with NaN and infinities among the values; and the sums' values on small rows.
#include "runtime/ops/features/distance_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zyvo::rt::impl {
namespace distance_kernels_test {
namespace {

// The scalar result picks the rule. When it is NaN, the fast one need only be some NaN, since sign
// and payload bits may differ. Otherwise the bit patterns must agree, which is stricter than ==:
// +0 and -0 compare equal as floats but fail here.
void expect_same(float fast, float slow, const char* what, int n) {
  if (std::isnan(slow)) {
    EXPECT_TRUE(std::isnan(fast)) << what << " n=" << n;
    return;
  }
  uint32_t a, b;
  std::memcpy(&a, &fast, 4);
  std::memcpy(&b, &slow, 4);
  EXPECT_EQ(a, b) << what << " n=" << n << ": " << fast << " vs " << slow;
}

TEST(DistanceKernels, BitEqualToTheScalarTwins) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  // Lengths on both sides of a multiple of eight: 7 is all tail, 8 is one full block, 9 is a block
  // and one element, and 257 is 32 blocks and one.
  for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 257}) {
    for (bool extremes : {false, true}) {
      std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) {
        a[j] = dist(rng);
        b[j] = dist(rng);
      }
      // Rows of 0 and 1 elements have no room for the three writes, so they repeat with fresh
      // random values. For n = 7 the writes hit a[3], b[6] and b[1].
      if (extremes && n > 3) {
        a[n / 2] = std::numeric_limits<float>::infinity();
        b[n - 1] = std::numeric_limits<float>::quiet_NaN();
        b[1] = -std::numeric_limits<float>::infinity();
      }
      expect_same(dot(a.data(), b.data(), n), reference::dot(a.data(), b.data(), n), "dot", n);
      expect_same(squared_distance(a.data(), b.data(), n),
                  reference::squared_distance(a.data(), b.data(), n), "squared", n);
      expect_same(abs_distance(a.data(), b.data(), n),
                  reference::abs_distance(a.data(), b.data(), n), "abs", n);
      const CosineSums fast = cosine_sums(a.data(), b.data(), n);
      const CosineSums slow = reference::cosine_sums(a.data(), b.data(), n);
      expect_same(fast.ab, slow.ab, "cosine ab", n);
      expect_same(fast.aa, slow.aa, "cosine aa", n);
      expect_same(fast.bb, slow.bb, "cosine bb", n);
    }
  }
}

TEST(DistanceKernels, SumsOfSmallRows) {
  // Ten elements: one block of eight and two past it.
  const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<float> b = {1, 0, 3, 0, 5, 0, 7, 0, 9, -10};
  // Small integers are exact in float, so plain equality holds in whatever order the terms are
  // added. The -100 comes from the last pair, past the block, so a dropped tail would show.
  EXPECT_EQ(dot(a.data(), b.data(), 10), 1 + 9 + 25 + 49 + 81 - 100);
  EXPECT_EQ(squared_distance(a.data(), b.data(), 10), 4 + 16 + 36 + 64 + 400);
  EXPECT_EQ(abs_distance(a.data(), b.data(), 10), 2 + 4 + 6 + 8 + 20);
  const CosineSums s = cosine_sums(a.data(), b.data(), 10);
  EXPECT_EQ(s.aa, 385);
  EXPECT_EQ(s.bb, 265);
  EXPECT_EQ(dot(a.data(), b.data(), 0), 0.0f);
}

}  // namespace
}  // namespace distance_kernels_test
}  // namespace zyvo::rt::impl
