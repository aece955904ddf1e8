// The linear executor: the flat interface in both precisions over float and double
// implementations gives exactly the linear node's scores (converted where the precisions differ),
// and the named interface of the executable-model defaults works on top of it.
#include "runtime/models/linear/linear_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/graph/value_store.h"
#include "support/node_runs.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace linear_executor_test {
namespace {

using ::zyvo::rt::testing::run_node;
using ::zyvo::rt::testing::typed_tensor;

struct Model {
  const char* what;
  PostTransform pt;
  int n_features, n_outputs;
};

// The node's scores for `x` (rows x n_features, already in the node's precision): the one-name
// output, which is the whole score matrix for every transform but a single SIGMOID output.
template <FloatOrDouble T>
std::vector<T> node_scores(const std::vector<T>& coefficients, const std::vector<T>& intercept,
                           const Model& m, const std::vector<double>& x, int rows) {
  std::unique_ptr<LinearNode> node;
  if constexpr (sizeof(T) == 8) {
    node = make_linear_node_f64(coefficients, intercept, m.pt, m.n_features, m.n_outputs);
  } else {
    node = make_linear_node(coefficients, intercept, m.pt, m.n_features, m.n_outputs);
  }
  node->inputs = {"x"};
  node->outputs = {"s"};
  const ValueStore store = run_node(*node, typed_tensor<T>(rows, m.n_features, x));
  const Tensor& s = store.values.at("s");
  std::vector<T> out(static_cast<size_t>(s.rows) * s.cols);
  std::memcpy(out.data(), s.data(), out.size() * sizeof(T));
  return out;
}

template <typename A, typename B>
void expect_same_bits(const std::vector<A>& got, const std::vector<B>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const A w = static_cast<A>(want[i]);
    EXPECT_EQ(std::memcmp(&got[i], &w, sizeof(A)), 0) << what << " element " << i;
  }
}

template <typename T>
class LinearExecutorTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LinearExecutorTest, Precisions);

TYPED_TEST(LinearExecutorTest, FlatPredictionsInBothPrecisionsAreTheNodesScores) {
  using T = TypeParam;
  const Model models[] = {
      {"one output", PostTransform::IDENTITY, 7, 1},
      {"three outputs, softmax", PostTransform::SOFTMAX, 5, 3},
      {"probit", PostTransform::PROBIT, 4, 2},
      {"one row, sigmoid binary", PostTransform::SIGMOID_BINARY, 3, 1},
      {"no features", PostTransform::SIGMOID, 0, 2},
  };
  std::mt19937 rng(5);
  std::normal_distribution<double> value(0, 1);
  for (const Model& m : models) {
    std::vector<T> coefficients(static_cast<size_t>(m.n_features) * m.n_outputs);
    std::vector<T> intercept(static_cast<size_t>(m.n_outputs));
    for (T& c : coefficients) c = static_cast<T>(value(rng));
    for (T& b : intercept) b = static_cast<T>(value(rng));
    const int rows = 9;  // blocks of four rows and a remainder
    std::vector<double> x(static_cast<size_t>(rows) * m.n_features);
    for (double& v : x) v = static_cast<T>(value(rng));

    std::unique_ptr<LinearExecutor> executor;
    if constexpr (sizeof(T) == 8) {
      executor = make_linear_executor_f64(coefficients, intercept, m.pt, m.n_features, m.n_outputs);
    } else {
      executor = make_linear_executor(coefficients, intercept, m.pt, m.n_features, m.n_outputs);
    }
    ASSERT_EQ(executor->num_inputs(), m.n_features) << m.what;
    const int cols = executor->num_outputs();
    EXPECT_EQ(executor->dtype(), sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32);
    const std::vector<T> want = node_scores<T>(coefficients, intercept, m, x, rows);
    ASSERT_EQ(want.size(), static_cast<size_t>(rows) * cols) << m.what;

    // The call in the implementation's own precision computes in place.
    std::vector<T> x_same(x.begin(), x.end());
    std::vector<T> same(want.size());
    executor->predict(x_same.data(), rows, same.data());
    expect_same_bits(same, want, m.what);

    // The other precision: its rows converted in, the scores converted back. The inputs hold
    // values of T, so the conversion in keeps them exactly.
    using Other = std::conditional_t<sizeof(T) == 8, float, double>;
    std::vector<Other> x_other(x.begin(), x.end());
    std::vector<Other> other(want.size());
    executor->predict(x_other.data(), rows, other.data());
    if constexpr (sizeof(T) == 8) {
      // A double model called in float: its inputs are floats widened, so compare with the
      // node's scores of those very inputs, narrowed.
      std::vector<double> widened(x_other.begin(), x_other.end());
      expect_same_bits(other, node_scores<T>(coefficients, intercept, m, widened, rows), m.what);
    } else {
      expect_same_bits(other, want, m.what);
    }
  }
}

TYPED_TEST(LinearExecutorTest, NamedPredictionGoesThroughTheFlatOne) {
  using T = TypeParam;
  std::unique_ptr<LinearExecutor> executor;
  if constexpr (sizeof(T) == 8) {
    executor = make_linear_executor_f64({1, 2}, {0.5}, PostTransform::IDENTITY, 2, 1);
  } else {
    executor = make_linear_executor({1, 2}, {0.5}, PostTransform::IDENTITY, 2, 1);
  }
  TensorMap inputs;
  inputs["x"] = typed_tensor<T>(2, 2, {1, 1, 2, -1});
  const TensorMap out = executor->predict_named(inputs, {});
  const Tensor& scores = out.at("output");
  EXPECT_EQ(scores.dtype, sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32);
  EXPECT_EQ(scores.get(0, 0), 3.5);
  EXPECT_EQ(scores.get(1, 0), 0.5);
}

// The factories refuse what the model-file converter refuses, before any score is read.
TEST(LinearExecutorArgumentsTest, RefusesWhatAModelFileCouldNotHold) {
  struct Case {
    const char* what;
    std::vector<float> coefficients;
    std::vector<float> intercept;
    PostTransform pt;
    int n_features, n_outputs;
    std::string message;
  };
  const std::string what = "zyvo: linear executor: ";
  const std::vector<Case> cases = {
      {"short coefficients",
       {1, 2, 3},
       {},
       PostTransform::IDENTITY,
       2,
       2,
       what + "coefficients hold 3 values, shape 2x2 needs 4"},
      {"short intercept",
       {1, 2, 3, 4},
       {1},
       PostTransform::IDENTITY,
       2,
       2,
       what + "intercept holds 1 values, the model has 2 outputs"},
      {"sigmoid binary over three rows",
       std::vector<float>(6, 1.0f),
       {},
       PostTransform::SIGMOID_BINARY,
       2,
       3,
       what + "SIGMOID_BINARY scores at most two coefficient rows, the model has 3"},
      {"negative count",
       {},
       {},
       PostTransform::IDENTITY,
       -1,
       1,
       what + "negative feature or output count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool doubles : {false, true}) {
      try {
        if (doubles) {
          make_linear_executor_f64(
              std::vector<double>(c.coefficients.begin(), c.coefficients.end()),
              std::vector<double>(c.intercept.begin(), c.intercept.end()), c.pt, c.n_features,
              c.n_outputs);
        } else {
          make_linear_executor(c.coefficients, c.intercept, c.pt, c.n_features, c.n_outputs);
        }
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // What the converter accepts is accepted: no intercept, SIGMOID_BINARY over two rows.
  EXPECT_NO_THROW(make_linear_executor({1, 2, 3, 4}, {}, PostTransform::SIGMOID_BINARY, 2, 2));
}

TEST(LinearExecutorThreadsTest, EachThreadConvertsInItsOwnBuffers) {
  const auto executor =
      make_linear_executor_f64({1, -1, 0.5}, {0.25}, PostTransform::IDENTITY, 3, 1);
  auto run = [&](float scale, std::vector<float>& out) {
    std::vector<float> x(3 * 1000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = scale * static_cast<float>(i % 7);
    out.assign(1000, 0.0f);
    for (int k = 0; k < 50; ++k) executor->predict(x.data(), 1000, out.data());
  };
  std::vector<float> a, b;
  std::thread other([&] { run(2.0f, b); });
  run(1.0f, a);
  other.join();
  for (int r = 0; r < 1000; ++r) {
    const double x0 = r * 3 % 7, x1 = (r * 3 + 1) % 7, x2 = (r * 3 + 2) % 7;
    EXPECT_EQ(a[r], static_cast<float>(x0 - x1 + 0.5 * x2 + 0.25)) << r;
    EXPECT_EQ(b[r], static_cast<float>(2 * x0 - 2 * x1 + 0.5 * 2 * x2 + 0.25)) << r;
  }
}

}  // namespace
}  // namespace linear_executor_test
}  // namespace zyvo::rt::impl
