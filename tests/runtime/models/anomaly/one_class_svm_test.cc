// Kernel and linear one-class SVM scores: each kernel against its formula, the intercept alone
// without support vectors, NaN rows; a batch's kernel rows against one pair at a time, and the
// node's blocks of rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "anomaly_test_util.h"
#include "runtime/models/common/slot_matrix.h"
#include "support/kernel_twins.h"
#include "support/node_runs.h"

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

// score_rows takes the kernel values of a chunk of rows at once (tiled sums, exponentials eight at
// a time) and must give score_one's bits: every kernel, gammas that push RBF arguments past the
// exponential's main range, support vector counts around the tiles' four and eight, widths around
// the vector steps (none included), edge values in rows and support vectors, and row counts past
// one chunk of kernel rows.
TEST(OneClassSvmTest, ABatchScoresAsOnePairAtATime) {
  std::mt19937 rng(1018);
  for (const AnomalyKernel kernel :
       {AnomalyKernel::LINEAR, AnomalyKernel::POLY, AnomalyKernel::RBF, AnomalyKernel::SIGMOID}) {
    for (const double gamma : {0.3, 40.0}) {
      for (const int n_support : {0, 1, 7, 9, 33}) {
        for (const int nf : {0, 1, 7, 20}) {
          const size_t every = nf == 20 ? 11 : 0;
          const auto node = zyvo::rt::impl::make_one_class_svm_node(
              kernel,
              zyvo::rt::testing::values_with_edges<double>(static_cast<size_t>(n_support) * nf, rng,
                                                           -1.5, 1.5, every),
              zyvo::rt::testing::values_with_edges<double>(static_cast<size_t>(n_support), rng,
                                                           -1.0, 1.0, 0),
              0.25, gamma, 3, 0.5, n_support, nf, 0.0, {});
          const auto& m = record_of(node);
          for (const int rows : {1, 3, 150}) {
            const std::vector<double> X = zyvo::rt::testing::values_with_edges<double>(
                static_cast<size_t>(rows) * nf, rng, -1.5, 1.5, every);
            std::vector<double> batch(static_cast<size_t>(rows) + 1, -9.0);
            m.score_rows(X.data(), rows, nf, batch.data());
            ASSERT_EQ(batch.back(), -9.0);  // nothing written past the rows
            for (int r = 0; r < rows; ++r) {
              const double one = m.score_one(X.data() + static_cast<size_t>(r) * nf);
              ASSERT_TRUE(zyvo::rt::testing::same_bits_or_nan(batch[r], one))
                  << "kernel " << static_cast<int>(kernel) << " gamma " << gamma << " n_support "
                  << n_support << " nf " << nf << " rows " << rows << " row " << r << ": "
                  << batch[r] << " vs " << one;
            }
          }
        }
      }
    }
  }
}

// The node converts its FLOAT32 input to double a block of rows at a time: batches of one full
// block and of two blocks and a part, with NaN, infinities and the other edge values among the
// inputs, give every row of every output what it gets alone.
TEST(OneClassSvmTest, BlocksOfRowsLandWhereTheyBelong) {
  constexpr int F = 200, n_support = 12;
  const int block = zyvo::rt::impl::row_block_size(1 << 20, F, sizeof(double));
  std::vector<double> vectors(n_support * F), duals(n_support);
  for (size_t i = 0; i < vectors.size(); ++i) vectors[i] = std::sin(0.9 * i);
  for (size_t i = 0; i < duals.size(); ++i) duals[i] = std::cos(1.7 * i);
  using zyvo::rt::impl::AnomalyOutput;
  auto node = zyvo::rt::impl::make_one_class_svm_node(
      AnomalyKernel::RBF, vectors, duals, 0.25, 0.01, 3, 0.0, n_support, F, 0.1,
      {AnomalyOutput::RAW_SCORE, AnomalyOutput::DECISION, AnomalyOutput::LABEL});
  node->inputs = {"x"};
  node->outputs = {"score", "decision", "label"};
  for (const int rows : {block, 2 * block + 5}) {
    zyvo::rt::testing::expect_batch_rows_equal_lone_rows(
        *node, zyvo::rt::testing::float_rows_with_edges(rows, F, 43, -1.0, 1.0),
        std::to_string(rows) + " rows");
  }
}

}  // namespace
}  // namespace one_class_svm_test
