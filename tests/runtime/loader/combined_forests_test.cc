// A model file whose two tree classifiers are combined by WeightedAverage, SoftVote and
// MajorityVote, loaded and predicted through the public model API.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace combined_forests_test
