// Imputer and MissingIndicator through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/ops/op_graph.h"

namespace zyvo::rt::impl {
namespace imputers_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Runs one operator of the feature domain on the store; n is the row count handed to it. Results
// are read back from the store under the output names.
Status run_feature(ValueStore& store, int n, const std::string& op, std::vector<std::string> inputs,
                   std::vector<std::string> outputs, Attrs attrs = {}) {
  return run_op(store, n, "zyvo.feature", op, std::move(inputs), std::move(outputs),
                std::move(attrs));
}

// x = FLOAT32 [2, 3] {NaN 1 NaN / inf NaN -inf}.
Tensor three_columns() {
  // Elements are in row order, and each column has exactly one NaN: row 0 for columns 0 and 2, row
  // 1 for column 1. A fill taken from the wrong column therefore shows in the result. The
  // infinities check that non-finite values other than NaN are kept.
  return Tensor::from_floats(2, 3, {kNaNf, 1, kNaNf, kInff, kNaNf, -kInff});
}

// Covers where the fill comes from. An integer fill_value counts as not given, so NaNs become 0. A
// fill tensor gives column k its element k and replaces fill_value altogether: with two elements,
// column 2 keeps its NaN rather than taking 1.5.
TEST(ImputerOp, ReplacesNaNsOnly) {
  struct Case {
    const char* label;
    Attrs attrs;
    std::vector<double> expected;
  } cases[] = {
      {"fill_value 1.5", {{"fill_value", float_attr(1.5)}}, {1.5, 1, 1.5, kInf, 1.5, -kInf}},
      {"integer fill_value ignored", {{"fill_value", int_attr(5)}}, {0, 1, 0, kInf, 0, -kInf}},
      {"fill tensor beats fill_value in every column",
       {{"fill_value", float_attr(1.5)}, {"fill_tensor", tensor_attr("fill3")}},
       {7, 1, 9, kInf, 8, -kInf}},
      {"short fill tensor keeps NaNs past its end",
       {{"fill_value", float_attr(1.5)}, {"fill_tensor", tensor_attr("fill2")}},
       {7, 1, kNaN, kInf, 8, -kInf}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = three_columns();
    store.values["fill3"] = Tensor::from_floats(1, 3, {7, 8, 9});
    // A column here and a row above: the fill tensor's elements are taken in order, whichever way
    // it is laid out.
    store.values["fill2"] = Tensor::from_floats(2, 1, {7, 8});
    ASSERT_TRUE(run_feature(store, 2, "Imputer", {"x"}, {"out"}, c.attrs).ok()) << c.label;
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
    expect_elements(out, c.expected, c.label);
    expect_elements(store.get("x"), {kNaN, 1, kNaN, kInf, kNaN, -kInf}, "input untouched");
  }
}

TEST(ImputerOp, DoubleInputKeepsTheDoubleFill) {
  // The choice of 0.1 makes the precision visible. A lone FLOAT64 input must get the double back
  // exactly, while joining it with a FLOAT32 input gives a FLOAT32 result holding 0.1 rounded to
  // float.
  const double fill = 0.1;  // not a float value
  ValueStore store;
  store.values["d"] = raw_tensor<double>(DataType::FLOAT64, 2, 1, {kNaN, 2});
  store.values["f"] = Tensor::from_floats(2, 1, {3, 4});
  const Attrs attrs = {{"fill_value", float_attr(fill)}};
  ASSERT_TRUE(run_feature(store, 2, "Imputer", {"d"}, {"single"}, attrs).ok());
  ASSERT_TRUE(run_feature(store, 2, "Imputer", {"d", "f"}, {"joined"}, attrs).ok());
  EXPECT_EQ(store.get("single").dtype, DataType::FLOAT64);
  expect_elements(store.get("single"), {fill, 2}, "single FLOAT64 input");
  EXPECT_EQ(store.get("joined").dtype, DataType::FLOAT32);
  expect_elements(store.get("joined"), {static_cast<float>(fill), 3, 2, 4}, "two inputs");
}

TEST(ImputerOp, OneOutputPerColumn) {
  struct Case {
    const char* label;
    int width;
    std::vector<std::string> outputs;
    // How many of the names receive a column: the smaller of the width and the number of names.
    int written;
  } cases[] = {
      {"two names on three columns", 3, {"c0", "c1"}, 2},
      {"four names on three columns", 3, {"c0", "c1", "c2", "c3"}, 3},
      {"two names on width 0", 0, {"c0", "c1"}, 0},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = c.width == 3 ? three_columns() : Tensor::from_floats(2, 0, {});
    store.values["fill"] = Tensor::from_floats(1, 3, {7, 8, 9});
    ASSERT_TRUE(
        run_feature(store, 2, "Imputer", {"x"}, c.outputs, {{"fill_tensor", tensor_attr("fill")}})
            .ok())
        << c.label;
    // The filled matrix read by column: fills 7, 8 and 9 replace the NaNs at row 0, row 1 and row
    // 0.
    const std::vector<std::vector<double>> columns = {{7, kInf}, {1, 8}, {9, -kInf}};
    for (int k = 0; k < c.written; ++k) {
      const Tensor& out = store.get(c.outputs[k]);
      EXPECT_EQ(out.cols, 1) << c.label;
      expect_elements(out, columns[k], c.label);
    }
    // Names beyond the matrix width must stay out of the store, not appear as empty tensors.
    for (size_t k = c.written; k < c.outputs.size(); ++k)
      EXPECT_FALSE(store.has(c.outputs[k])) << c.label << " " << c.outputs[k];
  }
}

// The two output forms differ for a row count of zero. A single output holds all of X with its
// NaNs still in place, while the per-column outputs have no rows but keep their width of 1.
TEST(ImputerOp, RowCountZeroTransformsNoRow) {
  ValueStore store;
  store.values["x"] = three_columns();
  ASSERT_TRUE(run_feature(store, 0, "Imputer", {"x"}, {"whole"}).ok());
  ASSERT_TRUE(run_feature(store, 0, "Imputer", {"x"}, {"c0", "c1"}).ok());
  expect_elements(store.get("whole"), {kNaN, 1, kNaN, kInf, kNaN, -kInf}, "X unchanged");
  for (const char* name : {"c0", "c1"}) {
    EXPECT_EQ(store.get(name).rows, 0) << name;
    EXPECT_EQ(store.get(name).cols, 1) << name;
  }
}

TEST(MissingIndicatorOp, FlagsNaNsOfSelectedColumns) {
  // Row 0 stores 4 in column 1 and nothing else is stored, so the other five cells take the NaN
  // default and count as missing.
  Tensor sparse_nan_default = Tensor::sparse_csr_f32(2, 3, {4}, {1}, {0, 1, 1}, kNaNf);
  struct Case {
    const char* label;
    std::string input;
    const char* indices;  // store name; empty: absent
    // One flag per row and selected column, in the order the indices are given. For 2, 0, 2 the
    // first row reads NaN, NaN, NaN and the second -inf, inf, -inf, giving 1 1 1 and 0 0 0. A
    // repeated index repeats its column.
    std::vector<double> expected;
    int cols;
  } cases[] = {
      {"all columns", "x", "", {1, 0, 1, 0, 1, 0}, 3},
      {"indices 2, 0, 2", "x", "idx", {1, 1, 1, 0, 0, 0}, 3},
      {"indices truncated: 1.9 is 1, -0.5 is 0", "x", "fractional", {0, 1, 1, 0}, 2},
      {"outside X, NaN and 1e30 report not missing", "x", "outside", {0, 0, 0, 0, 0, 0}, 3},
      {"unstored sparse cells take a NaN default", "sparse", "", {1, 0, 1, 1, 1, 1}, 3},
      {"STRING gives zeros", "text", "", {0, 0}, 1},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = three_columns();
    // A copy for each case, so the shared tensor stays intact for the next pass of the loop.
    store.values["sparse"] = Tensor(sparse_nan_default);
    // The text "nan" must not be flagged: strings are not parsed into numbers here.
    store.values["text"] = string_tensor(2, 1, {"nan", ""});
    store.values["idx"] = Tensor::from_floats(1, 3, {2, 0, 2});
    store.values["fractional"] = Tensor::from_floats(1, 2, {1.9f, -0.5f});
    // 3 is one past the last column, and neither NaN nor 1e30 fits an integer index. Each still
    // gets an output column, filled with zeros, so the width stays equal to the number of indices.
    store.values["outside"] = Tensor::from_floats(1, 3, {3, kNaNf, 1e30f});
    Attrs attrs;
    if (*c.indices != '\0') attrs["feature_indices"] = tensor_attr(c.indices);
    ASSERT_TRUE(run_feature(store, 2, "MissingIndicator", {c.input}, {"out"}, attrs).ok())
        << c.label;
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    expect_elements(out, c.expected, c.label);
  }
}

// The inputs sit side by side, giving rows {NaN, 2} and {1, NaN}, and a NaN from the FLOAT64 input
// is still found. Indices count across the joined columns, so index 1 selects b, not a second
// column of a.
TEST(MissingIndicatorOp, SeveralInputsAreJoined) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(2, 1, {kNaNf, 1});
  store.values["b"] = raw_tensor<double>(DataType::FLOAT64, 2, 1, {2, kNaN});
  store.values["idx"] = Tensor::from_floats(1, 1, {1});
  ASSERT_TRUE(run_feature(store, 2, "MissingIndicator", {"a", "b"}, {"all"}).ok());
  ASSERT_TRUE(run_feature(store, 2, "MissingIndicator", {"a", "b"}, {"picked"},
                          {{"feature_indices", tensor_attr("idx")}})
                  .ok());
  expect_elements(store.get("all"), {1, 0, 0, 1}, "joined");
  expect_elements(store.get("picked"), {0, 1}, "column 1 of the join");
}

}  // namespace
}  // namespace imputers_test
}  // namespace zyvo::rt::impl
