// Sum, Average, Min, Max, Median and the weighted reductions run through the registry in a
// one-node graph.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace reduction_ops_test {
namespace {

using ::zyvo::rt::testing::typed_tensor;

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// A comparison with NaN is false, so a Min that starts from the first input's cell keeps a NaN
// found there and passes over a later one. In the Min case below, the cells NaN, 1, 2 give NaN,
// while 1, NaN, 0 give 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Input {
  int rows, cols;
  // Row-major, rows x cols numbers; the test converts them to the precision under test.
  std::vector<double> values;
};

// Every input in the case's precision; cells read r x cols + c.
struct ReduceCase {
  const char* label;
  const char* op;
  std::vector<Input> inputs;
  Attrs attrs;
  // Rows of the run and of the result. An input may have more rows, of which only the first n are
  // read, or be 1x1 and serve every cell.
  int n;
  int cols;                      // of the result
  std::vector<double> expected;  // row-major
};

// Built once and shared by the float and the double run. One expected list serves both, so a new
// case needs inputs, weights and results that both precisions represent exactly.
const std::vector<ReduceCase>& reduce_cases() {
  // Worked numbers for the weights: {0.5, 2} over 2, 3, 4 is padded to {0.5, 2, 1} and gives 1 + 6
  // + 4 = 11. With a single input the weights go to columns instead, so {2, 0.5} turns the row 1,
  // 2, 3 into 2, 1, 3. An extra weight adds nothing to a sum but does enlarge an average's
  // divisor: 2 and 6 with {1, 1, 2} give 8 / 4 = 2.
  static const std::vector<ReduceCase> cases = {
      {"Sum of two 2x2",
       "Sum",
       {{2, 2, {1, 2, 3, 4}}, {2, 2, {10, 20, 30, 40}}},
       {},
       2,
       2,
       {11, 22, 33, 44}},
      {"Sum with a 1x1 input for every cell",
       "Sum",
       {{3, 2, {1, 2, 3, 4, 5, 6}}, {1, 1, {5}}},
       {},
       3,
       2,
       {6, 7, 8, 9, 10, 11}},
      {"Sum reads only the run's rows",
       "Sum",
       {{3, 1, {1, 2, 3}}, {2, 1, {1, 1}}},
       {},
       2,
       1,
       {2, 3}},
      {"Average of 1, 2, 6",
       "Average",
       {{1, 2, {1, 10}}, {1, 2, {2, 20}}, {1, 2, {6, 0}}},
       {},
       1,
       2,
       {3, 10}},
      {"Min keeps a leading NaN only",
       "Min",
       {{2, 1, {kNaN, 1}}, {2, 1, {1, kNaN}}, {2, 1, {2, 0}}},
       {},
       2,
       1,
       {kNaN, 0}},
      {"Max skips a later NaN", "Max", {{1, 1, {3}}, {1, 1, {kNaN}}, {1, 1, {4}}}, {}, 1, 1, {4}},
      {"Median of an odd count", "Median", {{1, 1, {5}}, {1, 1, {1}}, {1, 1, {3}}}, {}, 1, 1, {3}},
      {"Median of an even count is the upper middle",
       "Median",
       {{1, 1, {4}}, {1, 1, {1}}, {1, 1, {3}}, {1, 1, {2}}},
       {},
       1,
       1,
       {3}},
      {"Median of one input", "Median", {{2, 1, {7, -1}}}, {}, 2, 1, {7, -1}},
      // NaN orders after every number; cells without NaN are unaffected.
      {"Median with NaN present",
       "Median",
       {{3, 1, {kNaN, kNaN, 5}}, {3, 1, {1, kNaN, 1}}, {3, 1, {2, 1, 3}}},
       {},
       3,
       1,
       {2, kNaN, 3}},
      {"WeightedSum pads short weights with 1",
       "WeightedSum",
       {{1, 1, {2}}, {1, 1, {3}}, {1, 1, {4}}},
       {{"weights", floats_attr({0.5, 2})}},
       1,
       1,
       {11}},
      {"WeightedSum ignores weights beyond the inputs",
       "WeightedSum",
       {{1, 1, {1}}, {1, 1, {2}}, {1, 1, {3}}},
       {{"weights", floats_attr({1, 1, 1, 9})}},
       1,
       1,
       {6}},
      {"WeightedSum of one input scales its columns",
       "WeightedSum",
       {{2, 3, {1, 2, 3, 4, 6, 8}}},
       {{"weights", floats_attr({2, 0.5})}},
       2,
       3,
       {2, 1, 3, 8, 3, 8}},
      {"WeightedSum with a FLOAT weights attribute uses 1",
       "WeightedSum",
       {{1, 1, {1}}, {1, 1, {10}}, {1, 1, {100}}},
       {{"weights", float_attr(3.0)}},
       1,
       1,
       {111}},
      {"WeightedAverage divides by the total weight",
       "WeightedAverage",
       {{1, 1, {0}}, {1, 1, {4}}},
       {{"weights", floats_attr({1, 3})}},
       1,
       1,
       {3}},
      {"WeightedAverage with a zero total is the weighted sum",
       "WeightedAverage",
       {{1, 1, {5}}, {1, 1, {2}}},
       {{"weights", floats_attr({1, -1})}},
       1,
       1,
       {3}},
      {"WeightedAverage counts weights beyond the inputs in the total",
       "WeightedAverage",
       {{1, 1, {2}}, {1, 1, {6}}},
       {{"weights", floats_attr({1, 1, 2})}},
       1,
       1,
       {2}},
      {"WeightedMedian with equal weights is the lower middle",
       "WeightedMedian",
       {{2, 1, {1, 3}}, {2, 1, {2, 1}}},
       {},
       2,
       1,
       {1, 1}},
      {"WeightedMedian of three with equal weights",
       "WeightedMedian",
       {{1, 1, {3}}, {1, 1, {1}}, {1, 1, {2}}},
       {},
       1,
       1,
       {2}},
      {"WeightedMedian follows a heavy weight",
       "WeightedMedian",
       {{1, 1, {10}}, {1, 1, {20}}, {1, 1, {30}}},
       {{"weights", floats_attr({1, 1, 5})}},
       1,
       1,
       {30}},
      {"WeightedMedian that never reaches half gives the largest",
       "WeightedMedian",
       {{1, 1, {7}}, {1, 1, {3}}},
       {{"weights", floats_attr({1, 1, 5})}},
       1,
       1,
       {7}},
      {"WeightedMedian with zero weights gives the smallest",
       "WeightedMedian",
       {{1, 1, {5}}, {1, 1, {2}}, {1, 1, {9}}},
       {{"weights", floats_attr({0, 0, 0})}},
       1,
       1,
       {2}},
      {"WeightedMedian orders NaN last",
       "WeightedMedian",
       {{1, 1, {kNaN}}, {1, 1, {1}}, {1, 1, {2}}},
       {},
       1,
       1,
       {2}},
  };
  // The two medians differ on even counts. Median takes the upper middle, so 1, 2, 3, 4 give 3.
  // WeightedMedian walks the sorted values until the running weight reaches half the total: two
  // equal weights stop at the first value, the lower one. Weights {1, 1, 5} over 10, 20, 30 need
  // 3.5 and get there only at 30. Over just two inputs the same weights reach 2 of the needed 3.5,
  // so the largest value is the answer. All-zero weights need 0, which the smallest value already
  // meets.
  return cases;
}

template <typename T>
class ReductionOps : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Runs every case twice; GoogleTest reports the runs as ReductionOps/0 for float and
// ReductionOps/1 for double.
TYPED_TEST_SUITE(ReductionOps, Precisions);

TYPED_TEST(ReductionOps, ReduceEachCellInTheFirstInputsPrecision) {
  const DataType expected_type =
      std::is_same_v<TypeParam, float> ? DataType::FLOAT32 : DataType::FLOAT64;
  for (const ReduceCase& c : reduce_cases()) {
    ValueStore store;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      // The order of the names matters: weights are matched to inputs by position, and the first
      // input decides the precision of the result.
      names.push_back("x" + std::to_string(i));
      const Input& in = c.inputs[i];
      store.values[names.back()] = typed_tensor<TypeParam>(in.rows, in.cols, in.values);
    }
    // The second output name is there to show that a reduction writes only its first output. The
    // status is asserted because the checks after it need "out" in the store.
    const Status s = run_core(store, c.n, c.op, names, {"out", "unused"}, c.attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.dtype, expected_type) << c.label;
    EXPECT_EQ(out.rows, c.n) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    expect_elements(out, c.expected, c.label);
    EXPECT_FALSE(store.has("unused")) << c.label;
  }
}

TEST(ReductionOps, OtherElementTypesReduceInFloat32) {
  ValueStore store;
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {3, -4});
  store.values["b"] = raw_tensor<uint8_t>(DataType::BOOL, 2, 1, {1, 0});
  store.values["d"] = raw_tensor<double>(DataType::FLOAT64, 2, 1, {0.1, 0.25});
  // The first input is INT64, so the result is FLOAT32 even though a FLOAT64 input follows. BOOL
  // cells count as 1 and 0: 3 + 1 + 0.1 in the first row, -4 + 0 + 0.25 = -3.75 in the second.
  ASSERT_TRUE(run_core(store, 2, "Sum", {"i", "b", "d"}, {"out"}).ok());
  const Tensor& out = store.get("out");
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  // The FLOAT64 value is narrowed before it is added.
  expect_elements(out, {static_cast<double>(4.0f + 0.1f), -3.75}, "mixed sum");

  // A 32-bit sum loses the small terms that a 64-bit one keeps.
  store.values["big"] = Tensor(1, 1, 16777216.0f);
  store.values["one"] = Tensor(1, 1, 1.0f);
  // 16777216 is 2^24, above which neighbouring floats are 2 apart. Adding 1 is a tie that rounds
  // back to 2^24, both times, so the sum never moves.
  ASSERT_TRUE(run_core(store, 1, "Average", {"big", "one", "one"}, {"avg32"}).ok());
  expect_elements(store.get("avg32"), {static_cast<double>(16777216.0f / 3.0f)}, "float average");
  store.values["big64"] = raw_tensor<double>(DataType::FLOAT64, 1, 1, {16777216.0});
  // Only the type of the first input has changed, and that moves the whole reduction to 64 bits:
  // the sum is now 16777218.
  ASSERT_TRUE(run_core(store, 1, "Average", {"big64", "one", "one"}, {"avg64"}).ok());
  expect_elements(store.get("avg64"), {16777218.0 / 3.0}, "double average");
}

TEST(ReductionOps, WeightedSumReadsAWeightsTensorRowMajor) {
  struct Case {
    const char* label;
    Tensor weights;
    double expected;
  } cases[] = {
      {"dense [1, 3]", Tensor::from_floats(1, 3, {1, 2, 3}), 321},
      {"dense [3, 1] INT64", raw_tensor<int64_t>(DataType::INT64, 3, 1, {3, 2, 1}), 123},
      {"sparse [2, 2]", Tensor::sparse_csr_f32(2, 2, {4}, {1}, {0, 1, 1}, 0.5f), 0.5 + 40 + 50},
  };
  // The inputs are 1, 10 and 100, so the digits of a result show which weight met which input: {1,
  // 2, 3} gives 321 and {3, 2, 1} gives 123. The sparse tensor stores a single 4 at row 0, column
  // 1 and reads 0.5 elsewhere, so its weights are 0.5, 4, 0.5, 0.5. The fourth has no input and is
  // ignored.
  for (Case& c : cases) {
    ValueStore store;
    store.values["a"] = Tensor(1, 1, 1.0f);
    store.values["b"] = Tensor(1, 1, 10.0f);
    store.values["c"] = Tensor(1, 1, 100.0f);
    // The tensor is moved out of the case, which is why the loop variable is not const; each case
    // is used once.
    store.values["w"] = std::move(c.weights);
    ASSERT_TRUE(
        run_core(store, 1, "WeightedSum", {"a", "b", "c"}, {"out"}, {{"weights", tensor_attr("w")}})
            .ok())
        << c.label;
    expect_elements(store.get("out"), {c.expected}, c.label);
  }
}

TEST(ReductionOps, WeightedSumOfOneInputConvertsToFloat32) {
  ValueStore store;
  store.values["x"] = raw_tensor<int64_t>(DataType::INT64, 2, 2, {1, 2, 3, 4});
  ASSERT_TRUE(
      run_core(store, 2, "WeightedSum", {"x"}, {"out"}, {{"weights", floats_attr({3})}}).ok());
  const Tensor& out = store.get("out");
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  // The only weight goes to column 0, and column 1 falls back to 1: the row 1, 2 becomes 3, 2 and
  // the row 3, 4 becomes 9, 4.
  expect_elements(out, {3, 2, 9, 4}, "scaled");
}

TEST(ReductionOps, RefuseInputsThatDoNotCoverTheCells) {
  struct Case {
    const char* op;
    std::vector<std::string> inputs;
    int n;
    std::string error;
  } cases[] = {
      {"Sum", {"wide", "short"}, 3, "zyvo.core/Sum: input 'short' has 1 rows, expected 3"},
      {"Median", {"short", "wide"}, 3, "zyvo.core/Median: input 'short' has 1 rows, expected 3"},
      {"Max", {"wide", "narrow"}, 3, "zyvo.core/Max: input 'narrow' has 1 columns, expected 2"},
      {"WeightedMedian",
       {"wide", "narrow"},
       2,
       "zyvo.core/WeightedMedian: input 'narrow' has 1 columns, expected 2"},
      {"WeightedSum", {"short"}, 3, "zyvo.core/WeightedSum: input 'short' has 1 rows, expected 3"},
  };
  // Only a 1x1 input is spread over all cells. "short" has one row but two columns, so it is
  // refused for three rows, also when it comes first. The column count to match is that of the
  // first input. The store is new for each case, so finding "out" there would mean that a refused
  // run had written it.
  for (const Case& c : cases) {
    ValueStore store;
    store.values["wide"] = Tensor::from_floats(3, 2, {1, 2, 3, 4, 5, 6});
    store.values["short"] = Tensor::from_floats(1, 2, {1, 2});
    store.values["narrow"] = Tensor::from_floats(3, 1, {1, 2, 3});
    const Status s = run_core(store, c.n, c.op, c.inputs, {"out"});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.op;
    EXPECT_FALSE(store.has("out")) << c.op;
  }
}

TEST(ReductionOps, WithoutNamesOrCellsNothingIsReadOrWritten) {
  ValueStore store;
  store.values["x"] = Tensor::from_floats(2, 1, {1, 2});
  for (const char* op : {"Sum", "WeightedAverage", "WeightedSum"}) {
    EXPECT_TRUE(run_core(store, 2, op, {}, {"out"}).ok()) << op;
    EXPECT_TRUE(run_core(store, 2, op, {"x"}, {}).ok()) << op;
    EXPECT_FALSE(store.has("out")) << op;
  }
  // With no row to reduce, a missing later input is never looked up.
  ASSERT_TRUE(run_core(store, 0, "Average", {"x", "missing"}, {"out"}).ok());
  EXPECT_EQ(store.get("out").rows, 0);
  // With rows to reduce, the same missing name is looked up and surfaces as an exception, not as a
  // status. The output gets a new name because "out" already exists from the run above.
  EXPECT_THROW(run_core(store, 2, "Average", {"x", "missing"}, {"out2"}), std::runtime_error);
}

}  // namespace
}  // namespace reduction_ops_test
}  // namespace zyvo::rt::impl
