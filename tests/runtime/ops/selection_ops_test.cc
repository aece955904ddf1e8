// Select, ArgMax and SelectByPrimarySecondaryScore run through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <limits>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace selection_ops_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SelectOp, IndexTruncatesAndClampsToTheCandidates) {
  // Candidates: inputs[1] = 100s, inputs[2] = 200s, inputs[3] = 300s, one row per index.
  const std::vector<float> index = {2.9f, 7.0f, -0.5f, -3.0f, kNaNf, kInf, 5e9f, 1.0f, -kInf};
  // Traced: 2.9 truncates to 2 and takes the third candidate, and 7 is clamped to it. -0.5
  // truncates to 0, and -3 is clamped to 0. Plus infinity and 5e9 do not go to the last candidate
  // as 7 does: like NaN, they take the first.
  const std::vector<double> expected = {300, 300, 100, 100, 100, 100, 100, 200, 100};
  const int n = static_cast<int>(index.size());
  ValueStore store;
  store.values["i"] = Tensor::from_floats(n, 1, index);
  for (int k = 1; k <= 3; ++k) {
    // Candidate k holds 100 * k in every row, so a result value names the candidate that was
    // chosen.
    std::vector<float> rows(n, 100.0f * k);
    store.values["c" + std::to_string(k)] = Tensor::from_floats(n, 1, rows);
  }
  ASSERT_TRUE(run_core(store, n, "Select", {"i", "c1", "c2", "c3"}, {"out"}).ok());
  const Tensor& out = store.get("out");
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  expect_elements(out, expected, "selected");
}

TEST(SelectOp, ResultHasTheFirstCandidatesWidth) {
  ValueStore store;
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {1, 0});
  store.values["a"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  store.values["b"] = raw_tensor<double>(DataType::FLOAT64, 2, 3, {10, 20, 30, 40, 50, 60});
  // Row 0 has index 1 and takes 10, 20 from "b", whose third column is dropped because "a" sets
  // the width. Row 1 has index 0 and takes 3, 4 from "a".
  ASSERT_TRUE(run_core(store, 2, "Select", {"i", "a", "b"}, {"out"}).ok());
  const Tensor& out = store.get("out");
  ASSERT_EQ(out.cols, 2);
  expect_elements(out, {10, 20, 3, 4}, "wider candidate contributes its first columns");
}

TEST(SelectOp, RefusesShortInputsAndANarrowChosenCandidate) {
  struct Case {
    std::vector<std::string> inputs;
    int n;
    std::string error;
  } cases[] = {
      {{"short", "wide", "narrow"}, 2, "zyvo.core/Select: input 'short' has 1 rows, expected 2"},
      {{"pick1", "wide", "short"}, 2, "zyvo.core/Select: input 'short' has 1 rows, expected 2"},
      {{"pick1", "wide", "narrow"},
       2,
       "zyvo.core/Select: input 'narrow' has 1 columns, expected 2"},
  };
  // The row count is checked on the index as well as on a candidate. In the last case the width of
  // 2 comes from "wide", and only row 1 picks "narrow".
  for (const Case& c : cases) {
    ValueStore store;
    store.values["short"] = Tensor::from_floats(1, 2, {0, 0});
    store.values["pick1"] = Tensor::from_floats(2, 1, {0, 1});
    store.values["wide"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
    store.values["narrow"] = Tensor::from_floats(2, 1, {5, 6});
    const Status s = run_core(store, c.n, "Select", c.inputs, {"out"});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.error;
    // In the last case row 0 is valid and the run fails at row 1, so this also checks that no
    // partly filled result stays in the store.
    EXPECT_FALSE(store.has("out")) << c.error;
  }
  // A narrow candidate that no row chooses is fine.
  ValueStore store;
  store.values["zero"] = Tensor::from_floats(2, 1, {0, 0});
  store.values["wide"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  store.values["narrow"] = Tensor::from_floats(2, 1, {5, 6});
  // The candidates are those of the refused case above and only the index differs, so a width
  // check over all candidates up front would break this.
  ASSERT_TRUE(run_core(store, 2, "Select", {"zero", "wide", "narrow"}, {"out"}).ok());
  expect_elements(store.get("out"), {1, 2, 3, 4}, "unchosen narrow candidate");
}

TEST(ArgMaxOp, FirstColumnOfTheGreatestNumber) {
  struct Case {
    const char* label;
    int cols;
    std::vector<float> row;
    double expected;
  } cases[] = {
      {"ties keep the first", 3, {1, 3, 3}, 1},    {"NaN never wins", 3, {kNaNf, 2, 7}, 2},
      {"all NaN", 2, {kNaNf, kNaNf}, 0},           {"all minus infinity", 2, {-kInf, -kInf}, 0},
      {"NaN after the best", 3, {5, kNaNf, 4}, 0}, {"no columns", 0, {}, 0},
  };
  // Column 0 is the answer when no number beats the start: all NaN, all minus infinity, or no
  // columns at all. The result alone therefore does not tell a real maximum in column 0 from a row
  // without one. A NaN in column 0 must not block later numbers: NaN, 2, 7 gives 2.
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(1, c.cols, c.row);
    // "ignored" is not in the store, so the run would not succeed if ArgMax looked up more than
    // its first input.
    ASSERT_TRUE(run_core(store, 1, "ArgMax", {"x", "ignored"}, {"out"}).ok()) << c.label;
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.layout, TensorLayout::SCALAR) << c.label;
    expect_elements(out, {c.expected}, c.label);
  }
}

TEST(ArgMaxOp, ReadsOtherElementTypesByValueAndRefusesShortInputs) {
  ValueStore store;
  store.values["x"] = raw_tensor<int64_t>(DataType::INT64, 2, 3, {1, 9, 2, 7, 0, 8});
  ASSERT_TRUE(run_core(store, 2, "ArgMax", {"x"}, {"out"}).ok());
  // One index per row: 9 is in column 1 of the first row, and 8 in column 2 of the second.
  expect_elements(store.get("out"), {1, 2}, "INT64 scores");
  const Status s = run_core(store, 3, "ArgMax", {"x"}, {"out3"});
  EXPECT_EQ(s.message(), "zyvo.core/ArgMax: input 'x' has 2 rows, expected 3");
  // A run without rows still writes its output, as a tensor with no rows.
  ASSERT_TRUE(run_core(store, 0, "ArgMax", {"x"}, {"empty"}).ok());
  EXPECT_EQ(store.get("empty").rows, 0);
}

TEST(SelectByPrimarySecondaryScoreOp, PrimaryWinsAndSecondaryBreaksTies) {
  struct Case {
    const char* label;
    std::vector<float> primary, secondary;
    double expected;
  } cases[] = {
      {"secondary decides a primary tie", {1, 3, 3}, {9, 1, 2}, 2},
      {"equal secondary keeps the earlier", {2, 2}, {5, 5}, 0},
      {"NaN primary in column 0 is kept", {kNaNf, 1, 2}, {0, 0, 0}, 0},
      {"NaN primary never wins", {1, kNaNf, 0}, {0, 9, 0}, 0},
  };
  // In the first case column 0 has the best secondary score, 9, but loses on its primary score;
  // columns 1 and 2 tie at 3, and 2 beats 1, so column 2 wins. A NaN primary score in column 0
  // stays the choice because no comparison with it is true. ArgMax differs here and passes over a
  // leading NaN.
  for (const Case& c : cases) {
    ValueStore store;
    const int cols = static_cast<int>(c.primary.size());
    store.values["p"] = Tensor::from_floats(1, cols, c.primary);
    store.values["s"] = Tensor::from_floats(1, cols, c.secondary);
    ASSERT_TRUE(run_core(store, 1, "SelectByPrimarySecondaryScore", {"p", "s"}, {"out"}).ok())
        << c.label;
    expect_elements(store.get("out"), {c.expected}, c.label);
  }
}

TEST(SelectByPrimarySecondaryScoreOp, Failures) {
  struct Case {
    std::vector<std::string> inputs, outputs;
    int n;
    std::string error;
  } cases[] = {
      {{"p"},
       {"out"},
       1,
       "zyvo.core/SelectByPrimarySecondaryScore: primary_scores and secondary_scores are "
       "required"},
      {{"p", "s"},
       {},
       1,
       "zyvo.core/SelectByPrimarySecondaryScore: primary_scores and secondary_scores are "
       "required"},
      {{"p", "narrow"},
       {"out"},
       1,
       "zyvo.core/SelectByPrimarySecondaryScore: primary_scores and secondary_scores must have "
       "the same shape"},
      {{"p", "s"},
       {"out"},
       3,
       "zyvo.core/SelectByPrimarySecondaryScore: input 'p' has 2 rows, expected 3"},
  };
  // A missing output name is reported with the same message as a missing score input. The shape
  // check compares the two inputs with each other, so "narrow" fails although it has enough rows
  // for the run. The row check compares them with the run: 2 rows against 3.
  for (const Case& c : cases) {
    ValueStore store;
    store.values["p"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
    store.values["s"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
    store.values["narrow"] = Tensor::from_floats(2, 1, {1, 2});
    const Status s = run_core(store, c.n, "SelectByPrimarySecondaryScore", c.inputs, c.outputs);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.error;
    EXPECT_FALSE(store.has("out"));
  }
  // Select and ArgMax return OK where SelectByPrimarySecondaryScore fails.
  ValueStore store;
  store.values["p"] = Tensor::from_floats(1, 1, {1});
  // Select gets an index but no candidate, and ArgMax below gets no output name. Both count as
  // nothing to do and leave the store as it was.
  EXPECT_TRUE(run_core(store, 1, "Select", {"p"}, {"out"}).ok());
  EXPECT_TRUE(run_core(store, 1, "ArgMax", {"p"}, {}).ok());
  EXPECT_FALSE(store.has("out"));
}

}  // namespace
}  // namespace selection_ops_test
}  // namespace zyvo::rt::impl
