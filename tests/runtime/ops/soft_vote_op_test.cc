// SoftVote runs through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <limits>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace soft_vote_op_test {
namespace {

using ::zyvo::rt::testing::typed_tensor;

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Feeds blocks of class scores to SoftVote and checks the averaged probabilities and the label
// chosen for each row. A test stores its inputs in a ValueStore by name, passes the names in input
// order to run_core, and reads the outputs back from the same store. The typed test keeps its
// tables in double and converts them to the element type under test, so float and double runs
// share one set of expected numbers. The plain tests build tensors directly because they depend on
// float rounding, mixed element types or an error status.
struct Input {
  int rows, cols;
  std::vector<double> values;
};

// n is the row count handed to the run and cols the expected width of prob. probabilities is
// row-major with n * cols entries; labels has one entry per row.
struct SoftVoteCase {
  const char* label;
  std::vector<Input> inputs;
  Attrs attrs;
  int n;
  int cols;
  std::vector<double> probabilities;  // computed in double; compared within one float ulp
  std::vector<double> labels;
};

template <typename T>
class SoftVoteOp : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SoftVoteOp, Precisions);

TYPED_TEST(SoftVoteOp, AveragesProbabilitiesAndPicksTheClass) {
  // With W the sum of the weights, {1, 3} gives (0.25 + 3 * 0.5) / 4 = 0.4375 and (1 + 3 * 0.25) /
  // 4 = 0.4375, a tie won by column 0; normalising divides both by 0.875. Several one-column
  // inputs are one class each, so input j gives w_j * x_j / W: weights {2} become {2, 1, 1}, W =
  // 4, and {4, 4, 8} turns into {2, 1, 2}. A lone one-column input is labelled 1 from 0.5 up.
  const SoftVoteCase cases[] = {
      {"weighted rows tie to the earlier column",
       {{1, 2, {0.25, 1}}, {1, 2, {0.5, 0.25}}},
       {{"weights", floats_attr({1, 3})}},
       1,
       2,
       {0.4375, 0.4375},
       {0}},
      {"rows normalised by their sum",
       {{1, 2, {0.25, 1}}, {1, 2, {0.5, 0.25}}},
       {{"weights", floats_attr({1, 3})}, {"normalize_rows", bool_attr(true)}},
       1,
       2,
       {0.5, 0.5},
       {0}},
      {"unit weights divided by the total",
       {{1, 2, {1, 1}}, {1, 2, {1, 1}}},
       {},
       1,
       2,
       {1, 1},
       {0}},
      {"unit weights normalised",
       {{1, 2, {1, 1}}, {1, 2, {1, 1}}},
       {{"normalize_rows", int_attr(2)}},
       1,
       2,
       {0.5, 0.5},
       {0}},
      {"a zero row stays zero",
       {{2, 2, {0, 0, 0.25, 0.75}}},
       {{"normalize_rows", bool_attr(true)}},
       2,
       2,
       {0, 0, 0.25, 0.75},
       {0, 1}},
      {"one column at the threshold", {{2, 1, {0.5, 0.49}}}, {}, 2, 1, {0.5, 0.49}, {1, 0}},
      {"columns form",
       {{1, 1, {0.2}}, {1, 1, {0.5}}, {1, 1, {0.3}}},
       {},
       1,
       3,
       {0.2 / 3, 0.5 / 3, 0.3 / 3},
       {1}},
      {"columns form normalised",
       {{2, 1, {0.2, 0}}, {2, 1, {0.5, 0}}, {2, 1, {0.3, 0}}},
       {{"normalize_rows", bool_attr(true)}},
       2,
       3,
       {0.2, 0.5, 0.3, 0, 0, 0},
       {1, 0}},
      {"short weights pad with 1",
       {{1, 1, {4}}, {1, 1, {4}}, {1, 1, {8}}},
       {{"weights", floats_attr({2})}},
       1,
       3,
       {2, 1, 2},
       {0}},
      {"weights beyond the inputs count in W",
       {{1, 1, {8}}, {1, 1, {16}}, {1, 1, {24}}},
       {{"weights", floats_attr({1, 1, 1, 5})}},
       1,
       3,
       {1, 2, 3},
       {2}},
      {"weights summing to zero use W = 1",
       {{1, 2, {0.5, 0.25}}, {1, 2, {0.25, 0.5}}},
       {{"weights", floats_attr({1, -1})}},
       1,
       2,
       {0.25, -0.25},
       {0}},
      {"a wider input gives its first columns",
       {{1, 2, {0.5, 0.5}}, {1, 3, {0.25, 0.75, 9}}},
       {},
       1,
       2,
       {0.375, 0.625},
       {1}},
      {"no rows", {{0, 2, {}}, {0, 2, {}}}, {}, 0, 2, {}, {}},
  };
  const DataType expected_type =
      std::is_same_v<TypeParam, float> ? DataType::FLOAT32 : DataType::FLOAT64;
  for (const SoftVoteCase& c : cases) {
    ValueStore store;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      names.push_back("p" + std::to_string(i));
      store.values[names.back()] =
          typed_tensor<TypeParam>(c.inputs[i].rows, c.inputs[i].cols, c.inputs[i].values);
    }
    // The third output name checks that the operator writes nothing beyond prob and label.
    ASSERT_TRUE(run_core(store, c.n, "SoftVote", names, {"prob", "label", "unused"}, c.attrs).ok())
        << c.label;
    const Tensor& prob = store.get("prob");
    EXPECT_EQ(prob.dtype, expected_type) << c.label;
    // A wrong shape has to end the test here, since the loop below indexes c.probabilities by the
    // output's own shape.
    ASSERT_EQ(prob.rows, c.n) << c.label;
    ASSERT_EQ(prob.cols, c.cols) << c.label;
    for (int r = 0; r < prob.rows; ++r) {
      for (int j = 0; j < prob.cols; ++j) {
        const double want = c.probabilities[static_cast<size_t>(r) * c.cols + j];
        EXPECT_NEAR(prob.get(r, j), want, 1e-7) << c.label << " (" << r << ", " << j << ")";
      }
    }
    // Labels are FLOAT32 in the double run too.
    const Tensor& labels = store.get("label");
    EXPECT_EQ(labels.dtype, DataType::FLOAT32) << c.label;
    expect_elements(labels, c.labels, c.label);
    EXPECT_FALSE(store.has("unused")) << c.label;
  }
}

// Weights 1 and 3 give W = 4, so both sums of 2.0f become 0.5.
TEST(SoftVoteOp, FloatArithmeticIsExactAndTiesKeepTheEarlierColumn) {
  // 0.2f + 3 * 0.6f and 0.8f + 3 * 0.4f both round to 2.0f, so the label is 0.
  ValueStore store;
  store.values["a"] = Tensor::from_floats(1, 2, {0.2f, 0.8f});
  store.values["b"] = Tensor::from_floats(1, 2, {0.6f, 0.4f});
  ASSERT_TRUE(run_core(store, 1, "SoftVote", {"a", "b"}, {"prob", "label"},
                       {{"weights", floats_attr({1, 3})}})
                  .ok());
  expect_elements(store.get("prob"), {0.5, 0.5}, "probabilities");
  expect_elements(store.get("label"), {0}, "label");
}

// The first input decides the arithmetic and the output type, and later ones are converted to it.
// With f64 first, (0.1 + 1) / 2 = 0.55 is computed in double; with f32 first the same f64 values
// are added as floats.
TEST(SoftVoteOp, PrecisionFollowsTheFirstInputOnly) {
  ValueStore store;
  store.values["f64"] = raw_tensor<double>(DataType::FLOAT64, 1, 2, {0.1, 0.9});
  store.values["i64"] = raw_tensor<int64_t>(DataType::INT64, 1, 2, {1, 0});
  store.values["f32"] = Tensor::from_floats(1, 2, {0.5f, 0.5f});
  ASSERT_TRUE(run_core(store, 1, "SoftVote", {"f64", "i64"}, {"wide"}).ok());
  EXPECT_EQ(store.get("wide").dtype, DataType::FLOAT64);
  expect_elements(store.get("wide"), {0.55, 0.45}, "double average");
  ASSERT_TRUE(run_core(store, 1, "SoftVote", {"f32", "f64", "i64"}, {"narrow"}).ok());
  EXPECT_EQ(store.get("narrow").dtype, DataType::FLOAT32);
  // A float divisor keeps the expected quotient in float; a double 3.0 would divide in double and
  // round differently.
  const float third = 3.0f;
  expect_elements(store.get("narrow"), {(0.5f + 0.1f + 1.0f) / third, (0.5f + 0.9f + 0.0f) / third},
                  "float average");
  EXPECT_FALSE(store.has("label"));
}

// The first input's width and the input count select the check. A two-column first input asks the
// others for n rows and at least its width, several one-column inputs are checked by element
// count, and a single one-column input falls back to the row check. That is why col1 yields two
// different messages.
TEST(SoftVoteOp, RefusesInputsShortOfTheirForm) {
  struct Case {
    std::vector<std::string> inputs;
    int n;
    std::string error;
  } cases[] = {
      {{"rows3x2", "rows1x2"}, 3, "zyvo.core/SoftVote: input 'rows1x2' has 1 rows, expected 3"},
      {{"rows3x2", "col3"}, 3, "zyvo.core/SoftVote: input 'col3' has 1 columns, expected 2"},
      {{"col3", "col1"}, 3, "zyvo.core/SoftVote: input 'col1' has 1 elements, expected 3"},
      {{"col1"}, 3, "zyvo.core/SoftVote: input 'col1' has 1 rows, expected 3"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["rows3x2"] = Tensor::from_floats(3, 2, {1, 2, 3, 4, 5, 6});
    store.values["rows1x2"] = Tensor::from_floats(1, 2, {1, 2});
    store.values["col3"] = Tensor::from_floats(3, 1, {1, 2, 3});
    store.values["col1"] = Tensor(1, 1, 0.5f);
    const Status s = run_core(store, c.n, "SoftVote", c.inputs, {"prob", "label"});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.error;
    EXPECT_FALSE(store.has("prob")) << c.error;
    EXPECT_FALSE(store.has("label")) << c.error;
  }
}

}  // namespace
}  // namespace soft_vote_op_test
}  // namespace zyvo::rt::impl
