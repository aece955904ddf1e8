// NormContinuous, NormDiscrete and MapValues through the registry in a one-node graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace value_maps_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// One run against a fresh fill_store(). inputs and tensor attributes refer to tensors there by
// name.
struct Case {
  const char* label;
  const char* op;
  std::vector<std::string> inputs;
  Attrs attrs;
  // Expected output width; not checked when nothing is written.
  int cols;
  std::optional<std::vector<double>> expected;  // nullopt: nothing written
};

// Builds the tensors that the cases share. Many expected values depend on them, so changing one
// tensor can affect several tests.
ValueStore fill_store() {
  ValueStore store;
  // Points (0 -> 0, 10 -> 1, 20 -> 3) and, for a second column, (100 -> 5, 200 -> 6).
  store.values["orig"] = Tensor::from_floats(1, 5, {0, 10, 20, 100, 200});
  store.values["norm"] = Tensor::from_floats(1, 5, {0, 1, 3, 5, 6});
  store.values["orig3"] = Tensor::from_floats(1, 3, {0, 10, 20});
  // A column, while "orig3" is a row: the points are paired by element order, whatever the shape.
  store.values["norm3"] = Tensor::from_floats(3, 1, {0, 1, 3});
  store.values["norm2"] = Tensor::from_floats(1, 2, {0, 1});
  // Offsets delimit runs of points: column c uses the points from offset c up to, but not
  // including, offset c + 1.
  store.values["o035"] = Tensor::from_floats(1, 3, {0, 3, 5});
  // Gives column 0 the single point 0 and column 1 an empty run.
  store.values["o_one_empty"] = Tensor::from_floats(1, 3, {0, 1, 1});
  // Four offsets describe three columns, one more than "two" has.
  store.values["o_wide"] = Tensor::from_floats(1, 4, {0, 3, 5, 5});
  store.values["x"] = Tensor::from_floats(1, 8, {5, 15, 10, -4, 25, 0, 20, kNaNf});
  // Row-major: column 0 holds 5 and 15, column 1 holds 150 and 250.
  store.values["two"] = Tensor::from_floats(2, 2, {5, 150, 15, 250});
  store.values["ints"] = raw_tensor<int64_t>(DataType::INT64, 1, 2, {5, 15});
  store.values["d"] = Tensor::from_floats(1, 4, {2, 2.5f, kNaNf, 0});
  // The key 1 appears twice, with 10 and 30 as its values in "vals", to show which of the two
  // wins.
  store.values["keys"] = Tensor::from_floats(1, 3, {1, 2, 1});
  store.values["vals"] = Tensor::from_floats(1, 3, {10, 20, 30});
  store.values["vals1"] = Tensor::from_floats(1, 1, {10});
  store.values["m"] = Tensor::from_floats(1, 4, {1, 3, kNaNf, 2});
  return store;
}

// Runs each case in its own store, so that an output from one case cannot satisfy the next.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ValueStore store = fill_store();
    const int n = store.get(c.inputs[0]).rows;
    const Status s = run_op(store, n, "zyvo.feature", c.op, c.inputs, {"out"}, c.attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    // An operator that lacks its tables still returns OK, so the absent output is the only sign of
    // it. There is no tensor to compare after that.
    if (!c.expected) {
      EXPECT_FALSE(store.has("out")) << c.label;
      continue;
    }
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    expect_elements(out, *c.expected, c.label);
  }
}

// With points (0, 0), (10, 1), (20, 3), the value 5 maps to 0.5 and 15 maps to 1 + 0.5 * (3 - 1) =
// 2. By default, values beyond the ends take the end point's value, so -4 gives 0 and 25 gives 3.
TEST(NormContinuousOp, PiecewiseLinearThroughThePoints) {
  const Attrs points = {{"orig_points", tensor_attr("orig3")},
                        {"norm_points", tensor_attr("norm3")}};
  // With this treatment the end points themselves count as outliers: 0 and 20 become NaN although
  // both are listed points. Only values strictly between them are mapped.
  Attrs outliers_nan = points;
  outliers_nan["outlier_treatment"] = string_attr("as_missing_values");
  // Column 1 uses the points (100, 5) and (200, 6), so 150 maps to 5.5 and 250 clamps to 6. Column
  // 0 keeps the first three points, so 15 still maps to 2.
  Attrs offsets = {{"orig_points", tensor_attr("orig")},
                   {"norm_points", tensor_attr("norm")},
                   {"point_offsets", tensor_attr("o035")}};
  // A single point cannot interpolate, so 5 and 15 both map to its value 0. The empty run leaves
  // 150 and 250 unchanged.
  Attrs one_and_empty = offsets;
  one_and_empty["point_offsets"] = tensor_attr("o_one_empty");
  Attrs short_norm = points;
  short_norm["norm_points"] = tensor_attr("norm2");
  run_cases({
      {"5, 15, 10; -4 and 25 clamped; 0 and 20 the end points; NaN",
       "NormContinuous",
       {"x"},
       points,
       8,
       std::vector<double>{0.5, 2, 1, 0, 3, 0, 3, kNaN}},
      {"any other outlier_treatment: NaN beyond and at the end points",
       "NormContinuous",
       {"x"},
       outliers_nan,
       8,
       std::vector<double>{0.5, 2, 1, kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"points as the second and third inputs",
       "NormContinuous",
       {"x", "orig3", "norm3"},
       {},
       8,
       std::vector<double>{0.5, 2, 1, 0, 3, 0, 3, kNaN}},
      {"offsets [0, 3, 5]: points 0-2 for column 0, 3-4 for column 1",
       "NormContinuous",
       {"two"},
       offsets,
       2,
       std::vector<double>{0.5, 5.5, 2, 6}},
      {"one point maps everything to it; an empty run passes x through",
       "NormContinuous",
       {"two"},
       one_and_empty,
       2,
       std::vector<double>{0, 150, 0, 250}},
      {"INT64 input by its integer values",
       "NormContinuous",
       {"ints"},
       points,
       2,
       std::vector<double>{0.5, 2}},
      {"norm points shorter than orig: the run ends with the pairs",
       "NormContinuous",
       {"ints"},
       short_norm,
       2,
       // Points (0 -> 0, 10 -> 1): 5 interpolates, 15 clamps to the last pair.
       std::vector<double>{0.5, 1}},
      {"no norm points: nothing written",
       "NormContinuous",
       {"x"},
       {{"orig_points", tensor_attr("orig3")}},
       0,
       std::nullopt},
  });
}

// The number of runs is checked against the input's width before anything is stored, and the
// message names the input.
TEST(NormContinuousOp, OffsetsWiderThanTheInputAreRefused) {
  ValueStore store = fill_store();
  const Status s = run_op(store, 2, "zyvo.feature", "NormContinuous", {"two"}, {"out"},
                          {{"orig_points", tensor_attr("orig")},
                           {"norm_points", tensor_attr("norm")},
                           {"point_offsets", tensor_attr("o_wide")}});
  EXPECT_THAT(
      s,
      StatusIs(ErrorCode::INVALID_ARGUMENT,
               "zyvo.feature/NormContinuous: point_offsets describe 3 columns, input 'two' has 2"));
  EXPECT_FALSE(store.has("out"));
}

// NaN and unknown values take separate paths: NaN goes to map_missing_to and an unmatched key to
// default_value, and each is NaN when unset. With a one-element value table, key 2 is found at
// index 1 but has no value there, so it gives the default 7, just as the unknown 3 does. An INT
// "value" for NormDiscrete is not read and 0 is compared instead, so the last element of "d"
// matches.
TEST(NormDiscreteAndMapValues, ElementByElement) {
  run_cases({
      {"value 2: 2, 2.5, NaN, 0",
       "NormDiscrete",
       {"d"},
       {{"value", float_attr(2.0)}},
       4,
       std::vector<double>{1, 0, kNaN, 0}},
      {"integer map_missing_to -1",
       "NormDiscrete",
       {"d"},
       {{"value", float_attr(2.0)}, {"map_missing_to", int_attr(-1)}},
       4,
       std::vector<double>{1, 0, -1, 0}},
      {"integer value ignored: 0 is matched",
       "NormDiscrete",
       {"d"},
       {{"value", int_attr(2)}},
       4,
       std::vector<double>{0, 0, kNaN, 1}},
      {"keys [1, 2, 1]: the first equal key; unknown and NaN give NaN",
       "MapValues",
       {"m"},
       {{"keys", tensor_attr("keys")}, {"values", tensor_attr("vals")}},
       4,
       std::vector<double>{10, kNaN, kNaN, 20}},
      {"default_value 0 and map_missing_to -1",
       "MapValues",
       {"m"},
       {{"keys", tensor_attr("keys")},
        {"values", tensor_attr("vals")},
        {"default_value", int_attr(0)},
        {"map_missing_to", float_attr(-1)}},
       4,
       std::vector<double>{10, 0, -1, 20}},
      {"tables as the second and third inputs",
       "MapValues",
       {"m", "keys", "vals"},
       {},
       4,
       std::vector<double>{10, kNaN, kNaN, 20}},
      {"a key without a value gives default_value",
       "MapValues",
       {"m"},
       {{"keys", tensor_attr("keys")},
        {"values", tensor_attr("vals1")},
        {"default_value", int_attr(7)}},
       4,
       std::vector<double>{10, 7, kNaN, 7}},
      {"no values: nothing written",
       "MapValues",
       {"m"},
       {{"keys", tensor_attr("keys")}},
       0,
       std::nullopt},
  });
}

// MapValues without tables succeeds and writes nothing, so the error surfaces only in the next
// operator that reads its output. It arrives as an exception, not as a Status.
TEST(NormDiscreteAndMapValues, UnsetOutputFailsItsReader) {
  ValueStore store = fill_store();
  ASSERT_TRUE(run_op(store, 1, "zyvo.feature", "MapValues", {"m"}, {"mapped"}).ok());
  try {
    // The Status is discarded on purpose, because the call is expected to throw before returning
    // one.
    static_cast<void>(run_op(store, 1, "zyvo.feature", "NormDiscrete", {"mapped"}, {"out"}));
    // Reached only if no exception was thrown; without this line the test would pass silently in
    // that case.
    ADD_FAILURE() << "reading an unset output did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zyvo: graph value 'mapped' not found");
  }
  // The failed reader must not have stored an output either.
  EXPECT_FALSE(store.has("out"));
}

}  // namespace
}  // namespace value_maps_test
}  // namespace zyvo::rt::impl
