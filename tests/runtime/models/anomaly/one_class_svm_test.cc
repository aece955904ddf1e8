// Kernel and linear one-class SVM scores: each kernel against its formula, the intercept alone
// without support vectors, NaN rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "anomaly_test_util.h"

namespace one_class_svm_test {
namespace {

using zyvo::rt::impl::AnomalyKernel;

TEST(OneClassSvmTest, KernelsFollowTheirFormulas) {
  // Support vectors (1, 2) and (0, -1), weights 0.5 and 2, intercept -1; row (2, 1).
  const double dot0 = 4.0, dot1 = -1.0, sq0 = 2.0, sq1 = 8.0;
  const double g = 0.5, c0 = 1.0;
  struct Case {
    AnomalyKernel kernel;
    double score;
  };
  const Case cases[] = {
      {AnomalyKernel::LINEAR, -1 + 0.5 * dot0 + 2 * dot1},
      {AnomalyKernel::POLY, -1 + 0.5 * std::pow(g * dot0 + c0, 3) + 2 * std::pow(g * dot1 + c0, 3)},
      {AnomalyKernel::RBF, -1 + 0.5 * std::exp(-g * sq0) + 2 * std::exp(-g * sq1)},
      {AnomalyKernel::SIGMOID, -1 + 0.5 * std::tanh(g * dot0 + c0) + 2 * std::tanh(g * dot1 + c0)},
  };
  for (const Case& c : cases) {
    const auto node = zyvo::rt::impl::make_one_class_svm_node(c.kernel, {1, 2, 0, -1}, {0.5, 2},
                                                              -1.0, g, 3, c0, 2, 2, 0.0, {});
    const double row[] = {2, 1};
    EXPECT_DOUBLE_EQ(record_of(node).score_one(row), c.score) << static_cast<int>(c.kernel);
  }
}

TEST(OneClassSvmTest, EdgeScores) {
  const double row[] = {2, 1};
  const auto none = zyvo::rt::impl::make_one_class_svm_node(AnomalyKernel::RBF, {}, {}, 0.75, 1, 3,
                                                            0, 0, 2, 0, {});
  EXPECT_EQ(record_of(none).score_one(row), 0.75);
  const auto linear = zyvo::rt::impl::make_linear_one_class_svm_node({3, -1}, 0.5, 0.0, 2, {});
  EXPECT_DOUBLE_EQ(record_of(linear).score_one(row), 0.5 + 6 - 1);
  const double nan_row[] = {std::numeric_limits<double>::quiet_NaN(), 1};
  EXPECT_TRUE(std::isnan(record_of(linear).score_one(nan_row)));
}

}  // namespace
}  // namespace one_class_svm_test
