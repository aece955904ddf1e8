// The single-precision row softmax of the naive Bayes, clustering and anomaly models.
#include "runtime/models/common/softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace softmax_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SoftmaxRowsTest, RowsBecomeDistributionsWithTheDocumentedSpecialValues) {
  struct Case {
    const char* what;
    int cols;
    std::vector<float> in;
    std::vector<float> want;  // NaN: expect NaN
  };
  const float e = std::exp(1.0f);
  // e^1000 is beyond float, so the equal pair gives 0.5 each only if raw values are not
  // exponentiated. A NaN in either position must spread to the whole row, because a maximum found
  // by comparisons can treat a leading NaN differently from a later one.
  const Case cases[] = {
      {"two rows",
       3,
       {0, 1, 0, 5, 5, 5},
       {1 / (2 + e), e / (2 + e), 1 / (2 + e), 1.f / 3, 1.f / 3, 1.f / 3}},
      {"large values do not overflow", 2, {1000, 1000}, {0.5f, 0.5f}},
      {"-inf is probability 0", 2, {-kInf, 3}, {0, 1}},
      {"one column is 1", 1, {-7}, {1}},
      {"NaN later in the row makes it NaN", 2, {0, kNaN}, {kNaN, kNaN}},
      {"NaN first keeps the maximum NaN", 2, {kNaN, 0}, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    std::vector<float> data = c.in;
    // The row count follows from the data: six values in three columns make two rows.
    zyvo::rt::impl::softmax_rows(data.data(), static_cast<int>(data.size()) / c.cols, c.cols);
    for (size_t i = 0; i < data.size(); ++i) {
      // NaN compares unequal even to itself, so it needs its own check.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(data[i])) << c.what << " @" << i;
      } else {
        EXPECT_NEAR(data[i], c.want[i], 1e-7) << c.what << " @" << i;
      }
    }
  }
}

// Four rows are announced over a single float, so any write would change the sentinel or run past
// it.
TEST(SoftmaxRowsTest, NoColumnsWritesNothing) {
  float sentinel = 3;
  zyvo::rt::impl::softmax_rows(&sentinel, 4, 0);
  EXPECT_EQ(sentinel, 3);
}

}  // namespace
}  // namespace softmax_test
