// Binarizer, Bucketizer and Discretizer through the registry in a one-node graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace binning_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs three operators that turn numbers into classes, each over small tables of cases whose
// expected values can be worked out by hand. Binarizer compares with a threshold, Bucketizer
// counts the boundaries a value has reached, and Discretizer returns the value of the first bin
// that holds it. A case names its inputs, outputs and attributes; the test fills a fresh
// ValueStore, calls run_feature and reads the outputs back. Thresholds, boundaries and bin tables
// are themselves store values that attributes refer to by name, so they must be in the store
// before the run.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Fixes the domain to zyvo.feature and lets attrs be left out, for runs that rely on the
// operator's defaults.
Status run_feature(ValueStore& store, int n, const std::string& op, std::vector<std::string> inputs,
                   std::vector<std::string> outputs, Attrs attrs = {}) {
  return run_op(store, n, "zyvo.feature", op, std::move(inputs), std::move(outputs),
                std::move(attrs));
}

// Builds a FLOAT64 tensor; Tensor::from_floats would round the values to float and lose the
// difference the precision cases depend on.
Tensor f64(int rows, int cols, const std::vector<double>& values) {
  return raw_tensor<double>(DataType::FLOAT64, rows, cols, values);
}

// Two inputs with two outputs are handled one by one, input k against thresholds element k. Two
// inputs with one output are joined as columns and share element 0. Element 0 of a non-empty
// thresholds tensor wins over threshold, and 0 applies when neither gives a usable value.
TEST(BinarizerOp, ThresholdsByModeAndPrecision) {
  struct Case {
    const char* label;
    std::vector<std::string> inputs, outputs;
    Attrs attrs;
    // Expected per output: element type and elements.
    std::vector<std::pair<DataType, std::vector<double>>> expected;
  } cases[] = {
      {"threshold 0.5",
       {"v"},
       {"out"},
       {{"threshold", float_attr(0.5)}},
       {{DataType::FLOAT32, {0, 1, 0, 1}}}},
      {"integer threshold ignored, 0 applies",
       {"v"},
       {"out"},
       {{"threshold", int_attr(1)}},
       {{DataType::FLOAT32, {1, 1, 0, 1}}}},
      {"thresholds element 0 beats threshold",
       {"v"},
       {"out"},
       {{"threshold", float_attr(0.5)}, {"thresholds", tensor_attr("t2")}},
       {{DataType::FLOAT32, {1, 1, 0, 1}}}},
      {"empty thresholds count as absent",
       {"v"},
       {"out"},
       {{"threshold", float_attr(0.5)}, {"thresholds", tensor_attr("none")}},
       {{DataType::FLOAT32, {0, 1, 0, 1}}}},
      {"per input: 0 then 10",
       {"a", "b"},
       {"oa", "ob"},
       {{"thresholds", tensor_attr("t2")}},
       {{DataType::FLOAT32, {1, 1}}, {DataType::FLOAT32, {0, 1}}}},
      {"per input past the list: threshold",
       {"a", "b"},
       {"oa", "ob"},
       {{"thresholds", tensor_attr("t1")}, {"threshold", float_attr(5.0)}},
       {{DataType::FLOAT32, {1, 1}}, {DataType::FLOAT32, {0, 1}}}},
      {"joined: both against 0",
       {"a", "b"},
       {"out"},
       {{"thresholds", tensor_attr("t2")}},
       {{DataType::FLOAT32, {1, 1, 1, 1}}}},
      {"FLOAT64 keeps its precision",
       {"d"},
       {"out"},
       {{"threshold", float_attr(0.1)}},
       {{DataType::FLOAT64, {0, 1}}}},
      {"FLOAT64 per input stays FLOAT64",
       {"d", "a"},
       {"od", "oa"},
       {{"threshold", float_attr(0.1)}},
       {{DataType::FLOAT64, {0, 1}}, {DataType::FLOAT32, {1, 1}}}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // The comparison is strict and NaN gives 0: against 0.5 the elements become 0, 1, 0, 1, and
    // against 0 they become 1, 1, 0, 1.
    store.values["v"] = Tensor::from_floats(2, 2, {0.5f, 0.50001f, kNaNf, 7});
    store.values["a"] = Tensor::from_floats(2, 1, {5, 12});
    // Same values as a, so differing outputs can only come from differing thresholds: against 0
    // the pair 5, 12 gives 1, 1, and against 10 it gives 0, 1.
    store.values["b"] = Tensor::from_floats(2, 1, {5, 12});
    // 0.1000000005 and 0.1 round to the same float: only a double comparison sets the second.
    store.values["d"] = f64(2, 1, {0.1, 0.1000000005});
    store.values["t2"] = Tensor::from_floats(2, 1, {0, 10});
    // One element for two inputs: a uses this 0, and b falls back to threshold 5, where 5 > 5 is
    // false and 12 > 5 is true.
    store.values["t1"] = Tensor::from_floats(1, 1, {0});
    // Present in the store but without elements, which must behave as if the attribute were not
    // set.
    store.values["none"] = Tensor::from_floats(0, 1, {});
    ASSERT_TRUE(run_feature(store, 2, "Binarizer", c.inputs, c.outputs, c.attrs).ok()) << c.label;
    for (size_t k = 0; k < c.expected.size(); ++k) {
      const Tensor& out = store.get(c.outputs[k]);
      EXPECT_EQ(out.dtype, c.expected[k].first) << c.label << " output " << k;
      expect_elements(out, c.expected[k].second, c.label);
    }
  }
}

// The first input is valid and the second is too short, so this checks that outputs are not stored
// one at a time as inputs succeed: oa must be absent too.
TEST(BinarizerOp, PerInputFailureWritesNothing) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(2, 1, {1, 2});
  store.values["short"] = Tensor::from_floats(1, 1, {1});
  const Status s = run_feature(store, 2, "Binarizer", {"a", "short"}, {"oa", "ob"});
  EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                          "zyvo.feature/Binarizer: input 'short' has 1 rows, expected 2"));
  EXPECT_FALSE(store.has("oa"));
  EXPECT_FALSE(store.has("ob"));
}

// The output keeps the full shape of the input, and n limits only how many rows are thresholded.
// With n = 0 the row -3, 4 passes through as it is; thresholded against 0 it would read 0, 1.
TEST(BinarizerOp, RowCountZeroTransformsNoRow) {
  ValueStore store;
  store.values["v"] = Tensor::from_floats(1, 2, {-3, 4});
  ASSERT_TRUE(run_feature(store, 0, "Binarizer", {"v"}, {"out"}).ok());
  expect_elements(store.get("out"), {-3, 4}, "X unchanged");
}

// A bucket index is the number of boundaries less than or equal to the value: with 1, 2, 3 the
// value 1 gives 1, 1.5 gives 1, 3 gives 3, and NaN gives 0. boundary_offsets cuts the boundary
// list into half-open segments, one per column for a single input or one per input when there are
// several outputs.
TEST(BucketizerOp, CountsBoundariesPerSegment) {
  struct Case {
    const char* label;
    std::vector<std::string> inputs, outputs;
    Attrs attrs;
    std::vector<std::vector<double>> expected;  // per output; empty: nothing written
    int cols;                                   // of each output
  } cases[] = {
      {"boundaries 1, 2, 3",
       {"x"},
       {"out"},
       {{"boundaries", tensor_attr("b123")}},
       {{0, 1, 1, 3, 3, 0}},
       6},
      {"FLOATS attribute in place of the tensor",
       {"x"},
       {"out"},
       {{"boundaries", floats_attr({1, 2, 3})}},
       {{0, 1, 1, 3, 3, 0}},
       6},
      {"neither: nothing written", {"x"}, {"out"}, {}, {}, 0},
      {"offsets 0, 2, 5: one segment per column",
       {"pair"},
       {"out"},
       {{"boundaries", tensor_attr("b5")}, {"boundary_offsets", tensor_attr("off")}},
       {{2, 1, 0, 0}},
       2},
      {"without offsets every column uses all boundaries",
       {"pair"},
       {"out"},
       {{"boundaries", tensor_attr("b5")}},
       {{3, 3, 0, 0}},
       2},
      {"offsets clipped to the list: 1e30 reads as its end, -7 as its start",
       {"pair"},
       {"out"},
       {{"boundaries", tensor_attr("b5")}, {"boundary_offsets", tensor_attr("wild")}},
       {{3, 0, 0, 0}},
       2},
      {"three inputs, one output: first column of the first input",
       {"pair", "x", "x"},
       {"out"},
       {{"boundaries", tensor_attr("b123")}},
       {{3, 0}},
       1},
      {"two inputs, two outputs: segment k for input k",
       {"pair", "pair"},
       {"o1", "o2"},
       {{"boundaries", tensor_attr("b5")}, {"boundary_offsets", tensor_attr("off")}},
       {{2, 0}, {1, 0}},
       1},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(1, 6, {0.5f, 1, 1.5f, 3, 7, kNaNf});
    // Rows (15, 15) and (-1, NaN); INT64 reads by value.
    store.values["pair"] = Tensor::from_floats(2, 2, {15, 15, -1, kNaNf});
    store.values["b123"] = raw_tensor<int64_t>(DataType::INT64, 1, 3, {1, 2, 3});
    // Under offsets 0, 2, 5 the segments are {0, 1} and {10, 20, 30}, so 15 counts 2 in the first
    // and 1 in the second. Without offsets it passes 0, 1 and 10, which gives 3.
    store.values["b5"] = Tensor::from_floats(5, 1, {0, 1, 10, 20, 30});
    store.values["off"] = Tensor::from_floats(1, 3, {0, 2, 5});
    // After clipping, the offsets read 0, 5, 2. Column 0 gets the whole list and 15 counts 3;
    // column 1 gets a segment from 5 to 2, which is empty and counts 0.
    store.values["wild"] = Tensor::from_floats(1, 3, {-7, 1e30f, 2});
    // The first input sets the row count, since x has one row and pair has two. In the three-input
    // case x is shorter than n and the run still succeeds, because only pair is used.
    const int n = store.get(c.inputs[0]).rows;
    ASSERT_TRUE(run_feature(store, n, "Bucketizer", c.inputs, c.outputs, c.attrs).ok()) << c.label;
    // Absent boundaries are not an error: the status above is ok, and the missing output is the
    // only sign.
    if (c.expected.empty()) {
      EXPECT_FALSE(store.has(c.outputs[0])) << c.label;
      continue;
    }
    for (size_t k = 0; k < c.expected.size(); ++k) {
      const Tensor& out = store.get(c.outputs[k]);
      EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
      EXPECT_EQ(out.cols, c.cols) << c.label;
      expect_elements(out, c.expected[k], c.label);
    }
    for (size_t k = c.expected.size(); k < c.outputs.size(); ++k)
      EXPECT_FALSE(store.has(c.outputs[k])) << c.label;
  }
}

// The bins are 0 to 1 with value 10 and 1 to 2 with value 20, closed on both sides by default. The
// flags 1, 0 and 0, 1 turn them into [0, 1) and (1, 2], which leaves 1 in neither. A value outside
// the bins gets default_value, or NaN without one; an integer default counts, a string does not.
TEST(DiscretizerOp, FirstBinThatHoldsTheValue) {
  struct Case {
    const char* label;
    Attrs attrs;
    std::vector<float> x;
    std::vector<double> expected;
  } cases[] = {
      {"closed bins: the first wins at 1", {}, {1, 0, 2, 0.5f, 3}, {10, 10, 20, 10, kNaN}},
      {"open sides: 1 in neither bin",
       {{"left_closed", ints_attr({1, 0})}, {"right_closed", ints_attr({0, 1})}},
       {1, 0, 2, 0.5f, 3},
       {kNaN, 10, 20, 10, kNaN}},
      {"open sides with default_value 5",
       {{"left_closed", ints_attr({1, 0})},
        {"right_closed", ints_attr({0, 1})},
        {"default_value", int_attr(5)}},
       {1, 0, 2, 0.5f, 3},
       {5, 10, 20, 10, 5}},
      {"NaN without map_missing_to", {}, {kNaNf}, {kNaN}},
      {"NaN with map_missing_to",
       {{"map_missing_to", float_attr(-1.5)}, {"default_value", float_attr(7)}},
       {kNaNf, 9},
       {-1.5, 7}},
      {"a string default is ignored", {{"default_value", string_attr("5")}}, {9}, {kNaN}},
  };
  for (const Case& c : cases) {
    // The bin tables can arrive as inputs 1 to 3 or as attributes, and both routes must give the
    // same result.
    for (bool as_inputs : {false, true}) {
      ValueStore store;
      const int w = static_cast<int>(c.x.size());
      store.values["x"] = Tensor::from_floats(1, w, c.x);
      store.values["left"] = Tensor::from_floats(1, 2, {0, 1});
      store.values["right"] = Tensor::from_floats(1, 2, {1, 2});
      store.values["vals"] = Tensor::from_floats(1, 2, {10, 20});
      // A copy, so the table attributes added below stay out of the run that passes the tables as
      // inputs.
      Attrs attrs = c.attrs;
      std::vector<std::string> inputs = {"x"};
      if (as_inputs) {
        // The order is fixed: inputs are told apart by position, as left edges, right edges and
        // values.
        inputs.insert(inputs.end(), {"left", "right", "vals"});
      } else {
        attrs["bin_left"] = tensor_attr("left");
        attrs["bin_right"] = tensor_attr("right");
        attrs["bin_values"] = tensor_attr("vals");
      }
      const std::string label = std::string(c.label) + (as_inputs ? " (inputs)" : " (attrs)");
      ASSERT_TRUE(run_feature(store, 1, "Discretizer", inputs, {"out"}, attrs).ok()) << label;
      const Tensor& out = store.get("out");
      EXPECT_EQ(out.dtype, DataType::FLOAT32) << label;
      expect_elements(out, c.expected, label);
    }
  }
}

// All three tables are needed for an output, and the shortest one sets the number of bins.
TEST(DiscretizerOp, MissingOrShortBinTables) {
  struct Case {
    const char* label;
    const char* right;  // store name of bin_right; empty: absent
    // nullopt means that no output may be stored, which differs from an output filled with the
    // default.
    std::optional<std::vector<double>> expected;
  } cases[] = {
      {"a missing table writes nothing", "", std::nullopt},
      // Only bin 0 has all three values; bin 1 is absent, so 1.5 falls to the default.
      {"bins past the shortest table are absent", "right1", std::vector<double>{10, -1}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(1, 2, {0.5f, 1.5f});
    store.values["left"] = Tensor::from_floats(1, 2, {0, 1});
    // With a second right edge of 2, as in the test above, 1.5 would land in bin 1 and give 20.
    store.values["right1"] = Tensor::from_floats(1, 1, {1});
    store.values["vals"] = Tensor::from_floats(1, 2, {10, 20});
    Attrs attrs = {{"bin_left", tensor_attr("left")},
                   {"bin_values", tensor_attr("vals")},
                   {"default_value", float_attr(-1)}};
    // Leaves the attribute out altogether instead of setting it to an empty tensor name.
    if (*c.right != '\0') attrs["bin_right"] = tensor_attr(c.right);
    // The run succeeds in both cases, so a missing table shows only in the absent output.
    ASSERT_TRUE(run_feature(store, 1, "Discretizer", {"x"}, {"out"}, attrs).ok()) << c.label;
    if (!c.expected) {
      EXPECT_FALSE(store.has("out")) << c.label;
      continue;
    }
    expect_elements(store.get("out"), *c.expected, c.label);
  }
}

}  // namespace
}  // namespace binning_test
}  // namespace zyvo::rt::impl
