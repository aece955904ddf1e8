// The vector nearest-center scan against its scalar twin: counts around one and two vector steps,
// few distinct values (ties inside a lane, across lanes and across the double kernel's two
// registers), NaN, infinities and signed zeros.
#include "runtime/models/clustering/nearest_center.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "support/kernel_twins.h"

namespace nearest_center_test {
namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::testing::values_with_edges;

template <typename T>
class NearestCenterTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NearestCenterTest, Types);

TYPED_TEST(NearestCenterTest, ChosenCasesGiveTheFirstSmallest) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    std::vector<T> d;
    int label;
  };
  std::vector<T> late_tie(20, T(5));
  late_tie[8] = late_tie[4] = T(1);  // 8 in a lane of the first double register, 4 in the second
  std::vector<T> all_nan(17, nan);
  std::vector<T> tail_best(19, T(3));
  tail_best[18] = T(2);
  const Case cases[] = {
      {{}, 0},
      {{T(2)}, 0},
      {{nan, T(2), T(1)}, 2},
      {{T(1), T(1), T(1), T(1), T(1), T(1), T(1), T(1), T(1)}, 0},
      {{T(3), T(3), T(3), T(3), T(3), T(3), T(3), T(3), T(3), T(0)}, 9},
      {{inf, inf, inf, inf, inf, inf, inf, inf}, 0},
      {{T(0), -T(0), T(0), T(0), T(0), T(0), T(0), T(0)}, 0},
      {{T(1), T(1), T(1), T(1), T(1), T(1), T(1), T(1), -T(0), T(0)}, 8},
      {late_tie, 4},
      {all_nan, 0},
      {tail_best, 18},
  };
  for (const Case& c : cases) {
    const int K = static_cast<int>(c.d.size());
    EXPECT_EQ(impl::nearest_center(c.d.data(), K), c.label) << "K " << K;
    EXPECT_EQ(impl::reference::nearest_center(c.d.data(), K), c.label) << "K " << K;
  }
}

TYPED_TEST(NearestCenterTest, RandomDistancesEqualTheTwin) {
  using T = TypeParam;
  std::mt19937 rng(31);
  for (int K = 0; K <= 41; ++K) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<T> d;
      if (trial % 2 == 0) {
        // Three distinct values: ties everywhere.
        std::uniform_int_distribution<int> value(0, 2);
        for (int k = 0; k < K; ++k) d.push_back(static_cast<T>(value(rng)));
      } else {
        d = values_with_edges<T>(static_cast<size_t>(K), rng, 0.0, 4.0, 3);
      }
      ASSERT_EQ(impl::nearest_center(d.data(), K), impl::reference::nearest_center(d.data(), K))
          << "K " << K << " trial " << trial;
    }
  }
}

}  // namespace
}  // namespace nearest_center_test
