// Model files whose tree classifiers are combined by WeightedAverage, SoftVote and MajorityVote,
// loaded and predicted through the public model API.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "support/fixture_models.h"
#include "support/tensor_builders.h"

namespace combined_forests_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::load_fixture_model;

using zyvo::rt::DataType;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

double sigmoid(double s) { return 1.0 / (1.0 + std::exp(-s)); }

TEST(CombinedForests, AverageAndVotesOfTwoTreeClassifiers) {
  LoadOptions options;
  options.n_threads = 1;
  const std::unique_ptr<Model> model = load_fixture_model("ensembles/two_forests_vote", options);
  ASSERT_NE(model, nullptr);

  const std::vector<float> x = {-1, 0, 1, 3, 1, 0, 0.5f, 1};
  const int rows = 4;
  Tensor input = Tensor::from_floats(rows, 2, x);
  auto predicted = model->predict({{"x", std::move(input)}}, {});
  ASSERT_TRUE(predicted.ok()) << predicted.message();
  const TensorMap& out = predicted.value();

  // Independent of the operators: both forests' probabilities from their leaves, then the
  // weighted average (1, 3), the soft vote (3, 1) and the majority of the two labels.
  std::vector<double> average, probability, label, vote;
  for (int r = 0; r < rows; ++r) {
    const double x0 = x[2 * r], x1 = x[2 * r + 1];
    const double pa = sigmoid((x0 < 0 ? -1 : 1) + (x1 >= 2 ? 0.5 : -0.5));
    const double pb = sigmoid(x1 < 1 ? 2 : -1);
    average.insert(average.end(), {((1 - pa) + 3 * (1 - pb)) / 4, (pa + 3 * pb) / 4});
    const double soft = (3 * pa + pb) / 4;
    probability.insert(probability.end(), {1 - soft, soft});
    label.push_back(soft > 1 - soft ? 1 : 0);
    const int la = pa >= 0.5 ? 1 : 0, lb = pb >= 0.5 ? 1 : 0;
    vote.push_back(la == lb ? la : 0);  // a tie goes to the smaller label
  }
  struct Case {
    const char* output;
    int cols;
    std::vector<double> expected;
    double tolerance;
  } cases[] = {
      {"average", 2, average, 2e-7},
      {"probability", 2, probability, 2e-7},
      {"label", 1, label, 0},
      {"vote", 1, vote, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(out.count(c.output), 1u) << c.output;
    const Tensor& t = out.at(c.output);
    EXPECT_EQ(t.dtype, DataType::FLOAT32) << c.output;
    EXPECT_EQ(t.rows, rows) << c.output;
    EXPECT_EQ(t.cols, c.cols) << c.output;
    const std::vector<double> got = elements_of(t);
    ASSERT_EQ(got.size(), c.expected.size()) << c.output;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << c.output << " @" << i;
  }
}

// scikit-learn's soft VotingClassifier of two three-class random forests: each forest's
// probabilities have the width its trees fix, so the vote follows the rows and a pool splits it,
// with the bits of one thread.
TEST(CombinedForests, SoftVoteOfTwoForestsFollowsTheRows) {
  LoadOptions serial;
  serial.n_threads = 1;
  LoadOptions pool;
  pool.n_threads = 4;
  pool.min_rows_per_worker = 1;
  const std::unique_ptr<Model> model = load_fixture_model("ensembles/soft_voting_forests", serial);
  const std::unique_ptr<Model> split = load_fixture_model("ensembles/soft_voting_forests", pool);
  ASSERT_NE(model, nullptr);
  ASSERT_NE(split, nullptr);
  for (const char* output : {"probabilities", "label"}) {
    EXPECT_EQ(model->output_rows(output), zyvo::rt::OutputRows::kPerRow) << output;
  }

  const std::vector<float> x = {0, 0, 1, 3, -2, 5, 0.5f, 1, 2, 1.5f, -1, 0, 3, -4, 0.75f, 2};
  const int rows = 8;
  auto predicted = model->predict({{"x", Tensor::from_floats(rows, 2, x)}}, {});
  ASSERT_TRUE(predicted.ok()) << predicted.message();
  const TensorMap& out = predicted.value();

  // Independent of the operators: the forests' averaged leaves, then the (2, 1) weighted mean.
  std::vector<double> probabilities, label;
  for (int r = 0; r < rows; ++r) {
    const double x0 = x[2 * r], x1 = x[2 * r + 1];
    const std::vector<double> a1 =
        x0 <= 0.5 ? std::vector<double>{1, 0, 0} : std::vector<double>{0, 0.5, 0.5};
    const std::vector<double> a2 =
        x1 <= 1 ? std::vector<double>{0.2, 0.8, 0} : std::vector<double>{0, 0.1, 0.9};
    const std::vector<double> b = x0 <= -1  ? std::vector<double>{0.6, 0.4, 0}
                                  : x1 <= 2 ? std::vector<double>{0, 1, 0}
                                            : std::vector<double>{0, 0, 1};
    int best = 0;
    std::vector<double> p(3);
    for (int c = 0; c < 3; ++c) {
      p[c] = (2 * (a1[c] + a2[c]) / 2 + b[c]) / 3;
      if (p[c] > p[best]) best = c;
    }
    probabilities.insert(probabilities.end(), p.begin(), p.end());
    label.push_back(best);
  }
  const std::vector<double> got = elements_of(out.at("probabilities"));
  ASSERT_EQ(got.size(), probabilities.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], probabilities[i], 2e-7) << i;
  EXPECT_EQ(elements_of(out.at("label")), label);

  auto on_pool = split->predict({{"x", Tensor::from_floats(rows, 2, x)}}, {});
  ASSERT_TRUE(on_pool.ok()) << on_pool.message();
  for (const char* output : {"probabilities", "label"}) {
    const Tensor& a = out.at(output);
    const Tensor& b = on_pool.value().at(output);
    ASSERT_EQ(a.rows, b.rows) << output;
    ASSERT_EQ(a.cols, b.cols) << output;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), static_cast<size_t>(a.rows) * a.cols * 4), 0)
        << output;
  }
}

}  // namespace
}  // namespace combined_forests_test
