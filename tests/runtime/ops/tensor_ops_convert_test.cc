// Clip, Cast, SparseToDense and DenseToSparse run through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "runtime/ops/op_graph.h"

namespace zyvo::rt::impl {
namespace tensor_ops_convert_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

// Runs the operators that change element values, element type or layout, and compares dtype,
// layout and elements of the result with hand-written doubles. Each test puts a tensor in a fresh
// ValueStore, runs one operator on it by name and reads the output from that store. Where a number
// passes through float32, the expected value is narrowed the same way before it is widened to
// double. This constant marks the places where a NaN has to survive in the output.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lower bound is applied before the upper one: with min 2 and max 1, -1 first rises to 2 and
// then falls to 1. A NaN element or a NaN bound changes nothing, as comparisons with NaN are
// false. A bound given as an INT attribute is ignored, not converted.
TEST(ClipOp, BoundsEveryElementInclusively) {
  struct Case {
    const char* label;
    Attrs attrs;
    std::vector<double> expected;  // for the input {-1, 0.5, 2, NaN}
  } cases[] = {
      {"both bounds", {{"min", float_attr(0)}, {"max", float_attr(1)}}, {0, 0.5, 1, kNaN}},
      {"no bounds", {}, {-1, 0.5, 2, kNaN}},
      {"an INT bound counts as absent", {{"min", int_attr(0)}}, {-1, 0.5, 2, kNaN}},
      {"min above max gives max",
       {{"min", float_attr(2)}, {"max", float_attr(1)}},
       {1, 1, 1, kNaN}},
      {"a NaN bound bounds nothing",
       {{"min", float_attr(kNaN)}, {"max", float_attr(0.5)}},
       {-1, 0.5, 0.5, kNaN}},
      {"a bound equal to an element", {{"min", float_attr(0.5)}}, {0.5, 0.5, 2, kNaN}},
  };
  for (const Case& c : cases) {
    // The bounds and inputs used here are exact in both precisions, so one expected list serves
    // both.
    for (DataType dtype : {DataType::FLOAT32, DataType::FLOAT64}) {
      ValueStore store;
      store.values["x"] = dtype == DataType::FLOAT32
                              ? Tensor::from_floats(2, 2, {-1, 0.5f, 2, std::nanf("")})
                              : raw_tensor<double>(DataType::FLOAT64, 2, 2, {-1, 0.5, 2, kNaN});
      ASSERT_TRUE(run_core(store, 2, "Clip", {"x"}, {"out"}, c.attrs).ok());
      const Tensor& out = store.get("out");
      EXPECT_EQ(out.dtype, dtype) << c.label;
      EXPECT_EQ(out.layout, TensorLayout::DENSE) << c.label;
      expect_elements(out, c.expected, c.label);
    }
  }
}

// 0.1 and 0.3 have no exact binary form, so their float and double values differ and show in which
// precision the bounds were applied. The one-element input also has to keep its SCALAR layout, and
// the int64 input {-7, 7} comes out as float32 {0.1f, 0.3f}.
TEST(ClipOp, KeepsPrecisionOfEachPathAndTheInlineLayout) {
  ValueStore store;
  store.values["d"] = raw_tensor<double>(DataType::FLOAT64, 1, 2, {0.1, 5});
  store.values["s"] = Tensor(1, 1, 5.0f);
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 1, 2, {-7, 7});
  const Attrs attrs = {{"min", float_attr(0.1)}, {"max", float_attr(0.3)}};
  ASSERT_TRUE(run_core(store, 1, "Clip", {"d"}, {"od"}, attrs).ok());
  ASSERT_TRUE(run_core(store, 1, "Clip", {"s"}, {"os"}, attrs).ok());
  ASSERT_TRUE(run_core(store, 1, "Clip", {"i"}, {"oi"}, attrs).ok());
  expect_elements(store.get("od"), {0.1, 0.3}, "double bounds stay double");
  EXPECT_EQ(store.get("os").layout, TensorLayout::SCALAR);
  expect_elements(store.get("os"), {static_cast<float>(0.3)}, "float bounds are narrowed");
  EXPECT_EQ(store.get("oi").dtype, DataType::FLOAT32);
  expect_elements(store.get("oi"), {static_cast<float>(0.1), static_cast<float>(0.3)},
                  "other element types are clipped as float32");
}

TEST(CastOp, RoundsOnlyForIntegerTargetsAndAlwaysGivesFloat32) {
  const std::vector<float> input = {
      1.5f,         -1.5f, 2.4f, -0.5f, 2.5f, 0.49999997f, std::numeric_limits<float>::infinity(),
      std::nanf("")};
  // Halves go away from zero: 2.5 gives 3 and -0.5 gives -1. 0.49999997f has to give 0, although
  // adding 0.5f to it in float already rounds to 1. Infinity and NaN pass through.
  const std::vector<double> rounded = {
      2, -2, 2, -1, 3, 0, std::numeric_limits<double>::infinity(), kNaN};
  std::vector<double> unchanged(input.begin(), input.end());
  // The target name is matched case-sensitively, so "INT64" does not round; neither does an INT
  // attribute or an absent one. The target affects the values alone, as the output stays FLOAT32
  // for "int64" too.
  struct Case {
    std::optional<AttrVal> target;
    std::vector<double> expected;
  } cases[] = {
      {string_attr("int64"), rounded},   {string_attr("int32"), rounded},
      {string_attr("INT64"), unchanged}, {string_attr("float64"), unchanged},
      {std::nullopt, unchanged},         {int_attr(64), unchanged},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(2, 4, input);
    Attrs attrs;
    if (c.target) attrs["output_dtype"] = *c.target;
    ASSERT_TRUE(run_core(store, 2, "Cast", {"x"}, {"out"}, attrs).ok());
    const std::string label = c.target ? c.target->s : "default";
    EXPECT_EQ(store.get("out").dtype, DataType::FLOAT32) << label;
    expect_elements(store.get("out"), c.expected, label);
  }
}

TEST(CastOp, ConvertsOtherElementTypes) {
  ValueStore store;
  store.values["x"] = raw_tensor<int32_t>(DataType::INT32, 1, 2, {-3, 4});
  ASSERT_TRUE(run_core(store, 1, "Cast", {"x"}, {"out"}).ok());
  EXPECT_EQ(store.get("out").dtype, DataType::FLOAT32);
  expect_elements(store.get("out"), {-3, 4}, "int32 input");
}

TEST(SparseToDenseOp, FillsUnstoredCellsWithTheDefault) {
  ValueStore store;
  // The lists are values, column indices and row offsets. Offsets {0, 1, 2} give each row one
  // stored value: 4 in column 2 of row 0 and 5 in column 0 of row 1. The other four cells take the
  // default 0.5.
  store.values["sp"] = Tensor::sparse_csr_f32(2, 3, {4.0f, 5.0f}, {2, 0}, {0, 1, 2}, 0.5f);
  ASSERT_EQ(store.get("sp").layout, TensorLayout::SPARSE_CSR);
  ASSERT_TRUE(run_core(store, 2, "SparseToDense", {"sp"}, {"out"}).ok());
  const Tensor& out = store.get("out");
  EXPECT_EQ(out.layout, TensorLayout::DENSE);
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  expect_elements(out, {0.5, 0.5, 4, 5, 0.5, 0.5}, "dense");
}

// Row r owns the indices from indptr[r] up to indptr[r + 1], so indptr has rows + 1 entries even
// when nothing is stored, as in {0, 0}. A NaN is dropped like a zero and therefore reads back as
// 0, the default value.
TEST(DenseToSparseOp, StoresOnlyNonZeroNumbers) {
  struct Case {
    const char* label;
    Tensor input;
    std::vector<int32_t> indices, indptr;
    std::vector<double> dense;
  } cases[] = {
      {"float32", Tensor::from_floats(2, 2, {0, 1.5f, -2, 0}), {1, 0}, {0, 1, 2}, {0, 1.5, -2, 0}},
      {"zeros and NaN are not stored",
       Tensor::from_floats(1, 3, {0.0f, -0.0f, std::nanf("")}),
       {},
       {0, 0},
       {0, 0, 0}},
      {"int64 is converted first",
       raw_tensor<int64_t>(DataType::INT64, 1, 3, {0, 3, 0}),
       {1},
       {0, 1},
       {0, 3, 0}},
  };
  // Not const, because the input tensor is moved out of the case into the store.
  for (Case& c : cases) {
    ValueStore store;
    store.values["x"] = std::move(c.input);
    // The run's row count is 1 although the first case has two rows; its expected indptr {0, 1, 2}
    // shows that the whole input is converted regardless.
    ASSERT_TRUE(run_core(store, 1, "DenseToSparse", {"x"}, {"out"}).ok());
    const Tensor& out = store.get("out");
    ASSERT_EQ(out.layout, TensorLayout::SPARSE_CSR) << c.label;
    EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(out.extras->csr->indices, c.indices) << c.label;
    EXPECT_EQ(out.extras->csr->indptr, c.indptr) << c.label;
    EXPECT_EQ(out.extras->csr->default_value, 0.0) << c.label;
    expect_elements(out, c.dense, c.label);
  }
}

}  // namespace
}  // namespace tensor_ops_convert_test
}  // namespace zyvo::rt::impl
