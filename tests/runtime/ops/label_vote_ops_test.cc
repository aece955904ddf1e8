// MajorityVote, WeightedMajorityVote and SAMMEVote run through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace label_vote_ops_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// One row; estimator i predicts labels[i] as a FLOAT32 1 x 1 value.
ValueStore one_row_store(const std::vector<float>& labels, std::vector<std::string>& names) {
  ValueStore store;
  // The caller's list is rebuilt from empty, so names and labels stay matched by position. Weights
  // are matched to inputs by the same position.
  names.clear();
  for (size_t i = 0; i < labels.size(); ++i) {
    names.push_back("e" + std::to_string(i));
    store.values[names.back()] = Tensor(1, 1, labels[i]);
  }
  return store;
}

TEST(LabelVoteOps, TalliesPerRow) {
  struct Case {
    const char* label;
    const char* op;
    std::vector<float> labels;
    Attrs attrs;
    double expected;
  } cases[] = {
      {"majority", "MajorityVote", {2, 2, 1}, {}, 2},
      {"labels truncate toward zero", "MajorityVote", {1.9f, 1.2f, 3}, {}, 1},
      {"single input", "MajorityVote", {-2.7f}, {}, -2},
      {"ties go to the smallest label", "MajorityVote", {5, 3, 3, 5, 4}, {}, 3},
      {"NaN and huge labels count as INT32_MIN",
       "MajorityVote",
       {kNaNf, 3e9f, 1},
       {},
       -2147483648.0},
      {"weights decide",
       "WeightedMajorityVote",
       {0, 1, 1},
       {{"weights", floats_attr({3, 1, 1})}},
       0},
      {"short weights pad with 1",
       "WeightedMajorityVote",
       {0, 1, 1},
       {{"weights", floats_attr({3})}},
       0},
      {"INTS weights count as 1",
       "WeightedMajorityVote",
       {0, 1, 1},
       {{"weights", ints_attr({3, 1, 1})}},
       1},
      {"no sum above -1 gives 0", "WeightedMajorityVote", {4}, {{"weights", floats_attr({-2})}}, 0},
      {"weighted ties go to the smallest label",
       "WeightedMajorityVote",
       {7, 2, 2},
       {{"weights", floats_attr({1, 0.5, 0.5})}},
       2},
      {"summed weight beats a single heavy vote",
       "WeightedMajorityVote",
       {6, 6, 1},
       {{"weights", floats_attr({0.75, 0.75, 1.25})}},
       6},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    ValueStore store = one_row_store(c.labels, names);
    // Two output names are given, although the vote operators fill only the first; the second must
    // stay unset.
    ASSERT_TRUE(run_core(store, 1, c.op, names, {"out", "unused"}, c.attrs).ok()) << c.label;
    expect_elements(store.get("out"), {c.expected}, c.label);
    EXPECT_FALSE(store.has("unused")) << c.label;
  }
}

// The label is read from an input's first column, so the zeros in the second column of "i" cast no
// votes. In row 1 the two votes for 123456 outweigh the 0 from "b".
TEST(LabelVoteOps, ReadLabelsByElementTypeAndRefuseShortInputs) {
  ValueStore store;
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 3, 2, {7, 0, 123456, 0, 1, 0});
  store.values["b"] = raw_tensor<uint8_t>(DataType::BOOL, 3, 1, {1, 0, 1});
  // 16777217 has no exact float representation and is stored as 16777216, which is why the
  // expected votes end in 6.
  store.values["c"] = Tensor(1, 1, 16777217.0f);  // a constant vote for every row
  ASSERT_TRUE(run_core(store, 3, "MajorityVote", {"i", "i", "b"}, {"out"}).ok());
  expect_elements(store.get("out"), {7, 123456, 1}, "INT64 and BOOL labels");
  // "c" is listed twice, so its constant casts two votes in each row against one from "b".
  ASSERT_TRUE(run_core(store, 3, "MajorityVote", {"b", "c", "c"}, {"out"}).ok());
  expect_elements(store.get("out"), {16777216, 16777216, 16777216}, "constant votes");

  struct Case {
    const char* op;
    std::vector<std::string> inputs;
    std::string error;
  } cases[] = {
      {"MajorityVote",
       {"i", "short"},
       "zyvo.core/MajorityVote: input 'short' has 1 rows, expected 3"},
      {"WeightedMajorityVote",
       {"empty"},
       "zyvo.core/WeightedMajorityVote: input 'empty' has no columns"},
      {"SAMMEVote", {"short"}, "zyvo.core/SAMMEVote: input 'short' has 1 rows, expected 3"},
  };
  // One row but two columns, so unlike the 1 x 1 constant it is not repeated over the three rows.
  store.values["short"] = Tensor::from_floats(1, 2, {1, 2});
  // Has the right number of rows but no column to take a label from.
  store.values["empty"] = Tensor::dense(DataType::FLOAT32, 3, 0);
  for (const Case& c : cases) {
    const Status s = run_core(store, 3, c.op, c.inputs, {"refused"});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.op;
    EXPECT_FALSE(store.has("refused")) << c.op;
  }
}

// An estimator of weight w adds w / W to the class it predicts and subtracts w / (W * (K - 1))
// from each of the others. The sums are divided by K - 1 and passed through a softmax. Equal
// probabilities go to the lowest class.
TEST(SammeVoteOp, ClassProbabilitiesAndClass) {
  // Two votes of three for class 0 with K = 2: D = [2/3 - 1/3, 1/3 - 2/3] = [1/3, -1/3]. The two
  // differ by 2/3, which gives the ratio exp(-2/3).
  const double e = std::exp(-2.0 / 3.0);
  // Two estimators of weight 0.25 each (W = 4) predicting 0 and 2 of three classes:
  // D = [1/8, -1/4, 1/8], d = D / 2, and the softmax of that.
  const double q = std::exp(-0.1875);
  // Weights 2 and -2 sum to 0, so W = 1. The vote for class 1 adds [-2, 2] and the negative vote
  // for class 0 adds [-2, 2] again, giving [-4, 4] and the ratio exp(-8).
  const double z = std::exp(-8.0);
  struct Case {
    const char* label;
    std::vector<float> labels;
    Attrs attrs;
    // Its length is also the expected column count: a fractional n_classes of 2.5 truncates to 2,
    // and 0 classes give an output without columns while the label is still 0.
    std::vector<double> probabilities;
    double predicted;
  } cases[] = {
      {"two of three votes", {0, 0, 1}, {}, {1 / (1 + e), e / (1 + e)}, 0},
      {"a label outside the classes",
       {5},
       {{"n_classes", int_attr(3)}},
       {1 / 3., 1 / 3., 1 / 3.},
       0},
      {"weights beyond the inputs count in W",
       {0, 2},
       {{"n_classes", int_attr(3)}, {"weights", floats_attr({1, 1, 2})}},
       {1 / (2 + q), q / (2 + q), 1 / (2 + q)},
       0},
      {"weights summing to 0 use W = 1",
       {1, 0},
       {{"weights", floats_attr({2, -2})}},
       {z / (1 + z), 1 / (1 + z)},
       1},
      {"one class", {0}, {{"n_classes", int_attr(1)}}, {1}, 0},
      {"no classes", {0}, {{"n_classes", int_attr(0)}}, {}, 0},
      {"second class wins",
       {1, 1, 0},
       {{"n_classes", float_attr(2.5)}},
       {e / (1 + e), 1 / (1 + e)},
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    ValueStore store = one_row_store(c.labels, names);
    ASSERT_TRUE(run_core(store, 1, "SAMMEVote", names, {"p", "label"}, c.attrs).ok()) << c.label;
    const Tensor& p = store.get("p");
    EXPECT_EQ(p.dtype, DataType::FLOAT32) << c.label;
    // Must be an ASSERT, because the loop below indexes the expected list by the tensor's width.
    ASSERT_EQ(p.cols, static_cast<int>(c.probabilities.size())) << c.label;
    for (int j = 0; j < p.cols; ++j)
      EXPECT_NEAR(p.get(0, j), c.probabilities[j], 1e-7) << c.label << " class " << j;
    expect_elements(store.get("label"), {c.predicted}, c.label);
  }
}

// The label output is optional. With one output name the operator still succeeds and must not
// store the labels under some other name.
TEST(SammeVoteOp, OneOutputNameStoresOnlyTheProbabilities) {
  ValueStore store;
  store.values["e"] = Tensor::from_floats(2, 1, {0, 1});
  ASSERT_TRUE(run_core(store, 2, "SAMMEVote", {"e"}, {"p"}).ok());
  EXPECT_EQ(store.get("p").rows, 2);
  EXPECT_EQ(store.get("p").cols, 2);
  // Just the input "e" and the output "p".
  EXPECT_EQ(store.values.size(), 2u);
}

// The upper bound on n_classes holds even for zero rows, while a negative count is refused only
// when there are rows to fill. The last case stays within the class bound, but 4096 * 1048576 =
// 4294967296 cells exceed the int32 range.
TEST(SammeVoteOp, RefusesClassCountsThatCannotBeSized) {
  struct Case {
    int64_t classes;
    int n;
    std::string error;  // empty: zero rows stored
  } cases[] = {
      {-1, 1, "zyvo.core/SAMMEVote: n_classes -1 is negative"},
      {-1, 0, ""},
      {1048577, 0, "zyvo.core/SAMMEVote: n_classes 1048577 exceeds 1048576"},
      {1048576, 4096, "zyvo.core/SAMMEVote: 4096 rows x 1048576 classes exceed 2147483647 cells"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // A 1 x 1 input serves as a constant vote for any row count, so the refusals come from the
    // class count and not from a short input.
    store.values["e"] = Tensor(1, 1, 0.0f);
    const Status s = run_core(store, c.n, "SAMMEVote", {"e"}, {"p", "label"},
                              {{"n_classes", int_attr(c.classes)}});
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(store.get("p").rows, 0);
      EXPECT_EQ(store.get("label").rows, 0);
      continue;
    }
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.error;
    EXPECT_FALSE(store.has("p")) << c.error;
  }
}

}  // namespace
}  // namespace label_vote_ops_test
}  // namespace zyvo::rt::impl
