// The prototype distances of a block of rows against their one-pair scalar twin, bit for bit, for
// every distance: row counts around the Manhattan kernel's four rows and the tiles' two, center
// counts around one and two registers of centers, widths around the vector steps, and edge values
// (NaN, infinities, signed zeros, denormals) in rows and centers.
#include "runtime/models/clustering/prototype_distances.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/core/cpu_features.h"
#include "support/kernel_twins.h"

namespace prototype_distances_test {
namespace {

namespace impl = zyvo::rt::impl;
using impl::ClusterDistance;
using zyvo::rt::testing::same_bits_or_nan;
using zyvo::rt::testing::values_with_edges;

template <typename T>
class PrototypeDistancesTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PrototypeDistancesTest, Types);

template <typename T>
void expect_twin(ClusterDistance distance, int rows, int K, int F, size_t every,
                 std::mt19937& rng) {
  const std::vector<T> X = values_with_edges<T>(static_cast<size_t>(rows) * F, rng, -2, 2, every);
  const std::vector<T> C = values_with_edges<T>(static_cast<size_t>(K) * F, rng, -2, 2, every);
  const impl::PrototypeDistances<T> distances(distance, C.data(), K, F);
  std::vector<T> fast(static_cast<size_t>(rows) * K), twin(fast.size());
  distances.compute(C.data(), X.data(), rows, fast.data());
  impl::reference::prototype_distances(distance, C.data(), K, F, X.data(), rows, twin.data());
  for (size_t i = 0; i < fast.size(); ++i) {
    ASSERT_TRUE(same_bits_or_nan(fast[i], twin[i]))
        << "distance " << static_cast<int>(distance) << " rows " << rows << " K " << K << " F " << F
        << " cell " << i << ": " << fast[i] << " vs " << twin[i];
  }
}

constexpr ClusterDistance kDistances[] = {ClusterDistance::EUCLIDEAN,
                                          ClusterDistance::SQUARED_EUCLIDEAN,
                                          ClusterDistance::MANHATTAN, ClusterDistance::COSINE};

TYPED_TEST(PrototypeDistancesTest, EveryShapeEqualsTheTwin) {
  using T = TypeParam;
  constexpr int w = impl::kTileLanes<T>;
  std::mt19937 rng(41);
  for (const ClusterDistance distance : kDistances) {
    for (const int rows : {0, 1, 2, 3, 4, 5, 9}) {
      for (const int K : {1, 3, w - 1, w, w + 1, 2 * w, 2 * w + 1, 33}) {
        for (const int F : {0, 1, w - 1, w + 1, 4 * w, 50}) {
          expect_twin<T>(distance, rows, K, F, 0, rng);
        }
      }
    }
  }
}

TYPED_TEST(PrototypeDistancesTest, EdgeValuesGiveTheTwinsBits) {
  std::mt19937 rng(42);
  for (const ClusterDistance distance : kDistances) {
    for (const size_t every : {size_t{4}, size_t{19}}) {
      for (const int F : {3, 13, 50}) expect_twin<TypeParam>(distance, 7, 21, F, every, rng);
    }
  }
}

// The AVX2 or the wide Manhattan kernel, called directly on the centers' layout, against the twin:
// row counts around the four-row pass, center counts around one to four groups of lanes.
template <typename T>
void expect_manhattan_kernel(bool wide) {
  constexpr int w = impl::kTileLanes<T>;
  std::mt19937 rng(43);
  for (const size_t every : {size_t{0}, size_t{5}}) {
    for (const int rows : {1, 3, 4, 5, 9}) {
      for (const int K : {1, w - 1, w, w + 1, 2 * w + 1, 3 * w, 4 * w + 1, 33}) {
        for (const int F : {0, 1, 7, 50}) {
          const std::vector<T> X =
              values_with_edges<T>(static_cast<size_t>(rows) * F, rng, -2, 2, every);
          const std::vector<T> C =
              values_with_edges<T>(static_cast<size_t>(K) * F, rng, -2, 2, every);
          const std::vector<T> layout = impl::manhattan_layout(C.data(), K, F);
          std::vector<T> fast(static_cast<size_t>(rows) * K, T(-7)), twin(fast.size());
          (wide ? impl::avx512::manhattan_distances<T>
                : impl::avx2::manhattan_distances<T>)(X.data(), rows, layout.data(), K, F,
                                                      fast.data());
          impl::reference::prototype_distances(ClusterDistance::MANHATTAN, C.data(), K, F, X.data(),
                                               rows, twin.data());
          for (size_t i = 0; i < fast.size(); ++i) {
            ASSERT_TRUE(same_bits_or_nan(fast[i], twin[i]))
                << (wide ? "wide" : "AVX2") << " rows " << rows << " K " << K << " F " << F
                << " cell " << i << ": " << fast[i] << " vs " << twin[i];
          }
        }
      }
    }
  }
}

TYPED_TEST(PrototypeDistancesTest, TheAvx2ManhattanKernelGivesTheTwinsBits) {
  expect_manhattan_kernel<TypeParam>(false);
}

TYPED_TEST(PrototypeDistancesTest, TheWideManhattanKernelGivesTheTwinsBits) {
  if (!zyvo::rt::cpu_has_avx512()) GTEST_SKIP() << "this CPU has no AVX-512 F and VL";
  expect_manhattan_kernel<TypeParam>(true);
}

}  // namespace
}  // namespace prototype_distances_test
