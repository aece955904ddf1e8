/*
 * Runs linear nodes through execute and checks what they leave in the value store. A test puts a
 * float tensor under "x", executes the node, then reads the outputs back by name; coefficients and
 * scores are float or double, by the type parameter. A table of cases fixes which outputs appear,
 * with their shapes, types and labels, for a given transform and number of output names. Random
 * models of several shapes are then compared with long double sums, and the last test covers
 * inputs that cannot be scored.
 */
#include "runtime/models/linear/linear_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace linear_node_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::kDataTypeOfValue;
using ::zyvo::rt::testing::StatusIs;
using ::zyvo::rt::testing::typed_tensor;

// As a feature this feeds a NaN into the node; as an expected value it means the result must be
// NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes doubles so that one table of cases serves both precisions, and rounds them to T before the
// factory sees them. The choice of factory is made at compile time, because the vectors have the
// element type of only one of them. The input name "x" has to match the key under which the tests
// store their tensor.
template <typename T>
std::unique_ptr<LinearNode> make_node(const std::vector<double>& coefficients,
                                      const std::vector<double>& intercept, PostTransform pt,
                                      int n_features, int n_outputs,
                                      std::vector<std::string> outputs) {
  std::vector<T> c(coefficients.begin(), coefficients.end());
  std::vector<T> b(intercept.begin(), intercept.end());
  std::unique_ptr<LinearNode> node;
  if constexpr (sizeof(T) == 8) {
    node = make_linear_node_f64(std::move(c), std::move(b), pt, n_features, n_outputs);
  } else {
    node = make_linear_node(std::move(c), std::move(b), pt, n_features, n_outputs);
  }
  node->inputs = {"x"};
  node->outputs = std::move(outputs);
  return node;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One output the store must hold after the run, with its values listed row by row.
struct Expected {
  std::string name;
  bool is_label;  // INT64 labels; otherwise the model's own element type
  int rows, cols;
  std::vector<double> values;
};

// One model, its input and the outcome. Coefficients hold one row of n_features values per output,
// and an empty intercept counts as zero. The names in absent must not be in the store after the
// run.
struct OutputCase {
  const char* what;
  std::vector<double> coefficients, intercept;
  PostTransform pt;
  int n_features, n_outputs;
  std::vector<std::string> outputs;
  int rows;
  // The tensor's width is taken from the length of this list, not from n_features, so a model
  // without features can be given a wider input.
  std::vector<double> x;  // rows x n_features
  std::vector<Expected> expected;
  std::vector<std::string> absent;
};

template <typename T>
class LinearNodeTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LinearNodeTest, Precisions);

TYPED_TEST(LinearNodeTest, OutputsFollowTheNameCountAndTheTransform) {
  using T = TypeParam;
  // The sigmoids of the raw scores 1, 0 and -2, which w = [1, -1] gives for the rows (1, 0), (2,
  // 2) and (0, 2).
  const double s1 = sigmoid(1), s0 = 0.5, sm2 = sigmoid(-2);
  // The number of names decides the form. One name receives the scores, two receive a label and
  // the scores, three receive one score column each, as far as there are columns. A single output
  // under two names is widened to the pair (1 - p, p): score 0.75 gives label 1 and (0.25, 0.75).
  // With several outputs the label is the index of the largest score. With intercepts 10 and 20,
  // the row (1, 2) under three names puts 11 in "a" and 22 in "b".
  const std::vector<OutputCase> cases = {
      // Scores 1, 0, -2 from w = [1, -1], b = 0.
      {"one name, SIGMOID: the pair",
       {1, -1},
       {},
       PostTransform::SIGMOID,
       2,
       1,
       {"p"},
       3,
       {1, 0, 2, 2, 0, 2},
       {{"p", false, 3, 2, {1 - s1, s1, 1 - s0, s0, 1 - sm2, sm2}}},
       {}},
      {"one name, LOGIT: one column",
       {1, -1},
       {},
       PostTransform::LOGIT,
       2,
       1,
       {"p"},
       3,
       {1, 0, 2, 2, 0, 2},
       {{"p", false, 3, 1, {s1, s0, sm2}}},
       {}},
      {"one name, IDENTITY: one column",
       {1, -1},
       {0.25},
       PostTransform::IDENTITY,
       2,
       1,
       {"s"},
       3,
       {1, 0, 2, 2, 0, 2},
       {{"s", false, 3, 1, {1.25, 0.25, -1.75}}},
       {}},
      // The threshold applies to the transformed score; 0.5 is labelled 1; NaN 0.
      {"two names, one output",
       {1},
       {},
       PostTransform::IDENTITY,
       1,
       1,
       {"label", "p"},
       4,
       {0.5, 0.75, kNaN, 0.25},
       {{"label", true, 4, 1, {1, 1, 0, 0}},
        {"p", false, 4, 2, {0.5, 0.5, 0.25, 0.75, kNaN, kNaN, 0.75, 0.25}}},
       {}},
      {"two names, IDENTITY score 0.3: label 0",
       {},
       {0.3},
       PostTransform::IDENTITY,
       0,
       1,
       {"label", "p"},
       1,
       {},
       {{"label", true, 1, 1, {0}}, {"p", false, 1, 2, {1 - static_cast<double>(T(0.3)), T(0.3)}}},
       {}},
      {"two names, SIGMOID of 0 is 0.5: label 1",
       {1},
       {},
       PostTransform::SIGMOID,
       1,
       1,
       {"label", "p"},
       2,
       {0, -1},
       {{"label", true, 2, 1, {1, 0}},
        {"p", false, 2, 2, {0.5, 0.5, 1 - sigmoid(-1), sigmoid(-1)}}},
       {}},
      // Rows: [1, 3, 3] -> index 1 (ties keep the lower); [NaN, 2, 1] -> NaN first stays; [2, NaN,
      // 5] -> 2; [4, 4, 4] -> 0.
      // Rows [1, 3, 3] (ties keep the lower index), [2, -1, 5], [4, 4, 4], and a NaN feature,
      // which makes every score of its row NaN: label 0.
      {"two names, several outputs: the first maximum",
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {},
       PostTransform::IDENTITY,
       3,
       3,
       {"label", "p"},
       4,
       {1, 3, 3, 2, -1, 5, 4, 4, 4, 1, kNaN, 2},
       {{"label", true, 4, 1, {1, 2, 0, 0}},
        {"p", false, 4, 3, {1, 3, 3, 2, -1, 5, 4, 4, 4, kNaN, kNaN, kNaN}}},
       {}},
      {"equal names keep the label",
       {1, -1},
       {},
       PostTransform::SIGMOID,
       2,
       1,
       {"y", "y"},
       2,
       {3, 0, 0, 3},
       {{"y", true, 2, 1, {1, 0}}},
       {}},
      {"three names, two outputs: the third is unset",
       {1, 0, 0, 1},
       {10, 20},
       PostTransform::IDENTITY,
       2,
       2,
       {"a", "b", "c"},
       2,
       {1, 2, 3, 4},
       {{"a", false, 2, 1, {11, 13}}, {"b", false, 2, 1, {22, 24}}},
       {"c"}},
      {"one row: scalars",
       {2, 3},
       {1},
       PostTransform::IDENTITY,
       2,
       1,
       {"s"},
       1,
       {1, 1},
       {{"s", false, 1, 1, {6}}},
       {}},
      {"one row, two names",
       {2, 3},
       {-4.5},
       PostTransform::IDENTITY,
       2,
       1,
       {"label", "p"},
       1,
       {1, 1},
       {{"label", true, 1, 1, {1}}, {"p", false, 1, 2, {0.5, 0.5}}},
       {}},
      // One coefficient row scores into column 0 of a pair.
      {"SIGMOID_BINARY over one row of coefficients",
       {1, 1},
       {},
       PostTransform::SIGMOID_BINARY,
       2,
       1,
       {"p"},
       2,
       {1, 0, -1, -1},
       {{"p", false, 2, 2, {1 - s1, s1, 1 - sm2, sm2}}},
       {}},
      {"SIGMOID_BINARY over two rows reads the first score of each row",
       {1, 0, 0, 1},
       {},
       PostTransform::SIGMOID_BINARY,
       2,
       2,
       {"label", "p"},
       1,
       {-2, 9},
       {{"label", true, 1, 1, {0}}, {"p", false, 1, 2, {1 - sm2, sm2}}},
       {}},
      {"no features: the intercept, any input width",
       {},
       {0.75},
       PostTransform::IDENTITY,
       0,
       1,
       {"s"},
       2,
       {5, 6, 7, 8, 9, 10},
       {{"s", false, 2, 1, {0.75, 0.75}}},
       {}},
      {"no features, no intercept, SIGMOID: one half",
       {},
       {},
       PostTransform::SIGMOID,
       0,
       1,
       {"s", "t", "u"},
       2,
       {},
       {{"s", false, 2, 1, {0.5, 0.5}}},
       {"t", "u"}},
      {"no outputs",
       {},
       {},
       PostTransform::IDENTITY,
       2,
       0,
       {"label", "p"},
       2,
       {1, 2, 3, 4},
       {{"label", true, 2, 1, {0, 0}}, {"p", false, 2, 0, {}}},
       {}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node =
        make_node<T>(c.coefficients, c.intercept, c.pt, c.n_features, c.n_outputs, c.outputs);
    ValueStore store;
    // The case without features has six values in two rows, so its width is 3 although the model
    // expects none. The test for rows keeps the division away from zero.
    const int width = c.rows > 0 ? static_cast<int>(c.x.size()) / c.rows : 0;
    // The features are float for the double model too; the table uses only values that float holds
    // exactly, so nothing is lost.
    store.values["x"] = typed_tensor<float>(c.rows, width, c.x);
    const Status status = node->execute(store, c.rows);
    ASSERT_TRUE(status.ok()) << status.message();
    for (const Expected& e : c.expected) {
      // Checked before at(), which would throw on a missing name and hide which output it was.
      ASSERT_EQ(store.values.count(e.name), 1u) << e.name;
      const Tensor& t = store.values.at(e.name);
      // Scores carry the model's element type, not that of the float input, and labels are INT64
      // in both precisions.
      EXPECT_EQ(t.dtype, e.is_label ? DataType::INT64 : kDataTypeOfValue<T>) << e.name;
      EXPECT_EQ(t.rows, e.rows) << e.name;
      EXPECT_EQ(t.cols, e.cols) << e.name;
      // The product is 1 only for a single row with a single column, and such an output must be
      // marked as a scalar.
      if (e.rows * e.cols == 1) {
        EXPECT_EQ(t.layout, TensorLayout::SCALAR) << e.name;
      }
      const std::vector<double> got = elements_of(t);
      ASSERT_EQ(got.size(), e.values.size()) << e.name;
      // The room is for the rounding in the sigmoids. Near 24 neighbouring values lie further
      // apart than either tolerance, so the larger sums in the table must match exactly.
      const double tolerance = sizeof(T) == 8 ? 1e-15 : 1e-6;
      for (size_t i = 0; i < got.size(); ++i) {
        // EXPECT_NEAR fails whenever a NaN is involved, so an expected NaN is tested apart.
        if (std::isnan(e.values[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << e.name << " @" << i;
        } else {
          EXPECT_NEAR(got[i], e.values[i], tolerance) << e.name << " @" << i;
        }
      }
    }
    for (const std::string& name : c.absent) EXPECT_EQ(store.values.count(name), 0u) << name;
  }
}

// Odd feature and row counts, one and several outputs, more rows than one chunk: every row of a
// four-row block and every row after the blocks, against sums in long double.
TYPED_TEST(LinearNodeTest, ScoresMatchExactSumsOnEveryRowPath) {
  using T = TypeParam;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> dist(-1, 1);
  struct Shape {
    int features, outputs, rows;
  };
  // In blocks of four, 9 rows leave one over, 263 = 4 * 65 + 3 leave three and 517 = 4 * 129 + 1
  // leave one; 1, 2 and 3 rows fill no block.
  for (const Shape& s : {Shape{1, 1, 3}, Shape{7, 1, 9}, Shape{37, 1, 1}, Shape{37, 1, 263},
                         Shape{200, 3, 517}, Shape{5, 4, 2}}) {
    SCOPED_TRACE(std::to_string(s.features) + "x" + std::to_string(s.outputs) + " rows " +
                 std::to_string(s.rows));
    std::vector<double> w(static_cast<size_t>(s.features) * s.outputs), b(s.outputs), x;
    // Rounding to T here means the exact sum below uses the very weights the node holds. The
    // features go through float for the same reason.
    for (double& v : w) v = static_cast<T>(dist(rng));
    for (double& v : b) v = static_cast<T>(dist(rng));
    for (int i = 0; i < s.features * s.rows; ++i) x.push_back(static_cast<float>(dist(rng)));
    const auto node = make_node<T>(w, b, PostTransform::IDENTITY, s.features, s.outputs, {"s"});
    ValueStore store;
    store.values["x"] = typed_tensor<float>(s.rows, s.features, x);
    ASSERT_TRUE(node->execute(store, s.rows).ok());
    const Tensor& out = store.values.at("s");
    ASSERT_EQ(out.rows, s.rows);
    ASSERT_EQ(out.cols, s.outputs);
    for (int r = 0; r < s.rows; ++r) {
      for (int k = 0; k < s.outputs; ++k) {
        // The intercept counts in the magnitude too, so the allowance also covers its rounding
        // when the products cancel it.
        long double exact = b[k], magnitude = std::fabs(b[k]);
        for (int j = 0; j < s.features; ++j) {
          const long double p = static_cast<long double>(w[k * s.features + j]) *
                                static_cast<T>(x[r * s.features + j]);
          exact += p;
          magnitude += std::fabs(p);
        }
        // Integer division again: 200 features allow 25 + 4 = 29 epsilons of the magnitude, 7
        // features allow 4.
        EXPECT_LE(std::fabs(out.get(r, k) - exact),
                  (s.features / 8 + 4) * std::numeric_limits<T>::epsilon() * magnitude)
            << "row " << r << " output " << k;
      }
    }
  }
}

TYPED_TEST(LinearNodeTest, AnInputOfAnotherWidthIsRefused) {
  using T = TypeParam;
  const auto node = make_node<T>({1, 2, 3}, {}, PostTransform::IDENTITY, 3, 1, {"s"});
  // Too wide is refused like too narrow: a fourth column is not silently ignored.
  for (int width : {0, 2, 4}) {
    ValueStore store;
    store.values["x"] = typed_tensor<float>(2, width, std::vector<double>(2 * width, 1.0));
    const Status status = node->execute(store, 2);
    ASSERT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT, "zyvo: linear model input has " +
                                                                  std::to_string(width) +
                                                                  " features, model expects 3"))
        << width;
    // A refused run must leave no output behind that a later reader could take for a score.
    EXPECT_EQ(store.values.count("s"), 0u);
  }
  // A missing input is reported by an exception, unlike a wrong width, which comes back as a
  // status.
  ValueStore empty;
  EXPECT_THROW(static_cast<void>(node->execute(empty, 1)), std::runtime_error);  // "x" is nowhere
}

}  // namespace
}  // namespace linear_node_test
}  // namespace zyvo::rt::impl
