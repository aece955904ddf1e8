/*
 * Builds small value stores by hand and checks what feature operators rely on before they compute.
 * One group forms the input matrix X from named tensors and then takes ownership of its elements.
 * Another looks up parameters through attributes, in both float and double, and reads them as the
 * operator's own element type. The last group covers the arithmetic that guards output sizes and
 * converts doubles to int32. Stores and tensors are local to each test, so no state passes between
 * tests.
 */
#include "runtime/ops/features/feature_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace feature_frame_test {
namespace {

using ::zyvo::rt::testing::typed_tensor;

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Each case names its inputs and the matrix they should form. A lone FLOAT64 input keeps its type,
// while INT64, STRING and the sparse FLOAT32 input come out as dense FLOAT32, with text read as
// zeros.
TEST(FeatureMatrix, FormsXByInputCountAndElementType) {
  ValueStore store;
  store.values["f64"] = typed_tensor<double>(2, 1, {1.5, -2.0});
  store.values["f32"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  store.values["i64"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {7, -8});
  store.values["text"] = string_tensor(2, 1, {"a", "b"});
  // One stored element: row 0 holds 5 in column 1, and row 1 is empty because its two row offsets
  // are both 1. The other five cells read as the default 0.5.
  store.values["sparse"] = Tensor::sparse_csr_f32(2, 3, {5}, {1}, {0, 1, 1}, 0.5f);
  struct Case {
    std::vector<std::string> inputs;
    DataType dtype;
    int rows;
    int cols;
    std::vector<double> elements;
  } cases[] = {
      {{"f64"}, DataType::FLOAT64, 2, 1, {1.5, -2.0}},
      {{"f32"}, DataType::FLOAT32, 2, 2, {1, 2, 3, 4}},
      {{"i64"}, DataType::FLOAT32, 2, 1, {7, -8}},
      {{"text"}, DataType::FLOAT32, 2, 1, {0, 0}},
      {{"sparse"}, DataType::FLOAT32, 2, 3, {0.5, 5, 0.5, 0.5, 0.5, 0.5}},
      // A FLOAT64 input among several is concatenated as FLOAT32.
      {{"f64", "f32"}, DataType::FLOAT32, 2, 3, {1.5, 1, 2, -2, 3, 4}},
  };
  for (const Case& c : cases) {
    const std::string label = c.inputs[0] + " +" + std::to_string(c.inputs.size() - 1);
    StatusOr<FeatureMatrix> x = FeatureMatrix::form(store, c.inputs, 2, "zyvo.feature/Test");
    // Asserted rather than expected, because value() is used on the lines below.
    ASSERT_TRUE(x.ok()) << label << ": " << x.message();
    EXPECT_EQ(x.value().tensor().dtype, c.dtype) << label;
    EXPECT_EQ(x.value().is_f64(), c.dtype == DataType::FLOAT64) << label;
    EXPECT_EQ(x.value().rows(), c.rows) << label;
    EXPECT_EQ(x.value().cols(), c.cols) << label;
    expect_elements(x.value().tensor(), c.elements, label);
    // The view is checked before take(), which hands the elements over. The taken tensor must hold
    // the same elements and be dense even when X came from a sparse input.
    const Tensor owned = x.value().take();
    EXPECT_EQ(owned.layout, TensorLayout::DENSE) << label;
    expect_elements(owned, c.elements, label);
  }
}

TEST(FeatureMatrix, SparseFloat64StaysDouble) {
  ValueStore store;
  Tensor sparse = Tensor::sparse_csr_f32(1, 3, {2}, {2}, {0, 1}, 0.0f);
  // The same CSR arrays re-typed as FLOAT64 elements.
  sparse.dtype = DataType::FLOAT64;
  // The values buffer is filled as raw bytes, so the one float is dropped and the eight bytes of a
  // double take its place. The column index and row offsets stay valid because there is still one
  // stored element, in column 2.
  sparse.extras->csr->values.clear();
  const double stored = 2.25;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&stored);
  sparse.extras->csr->values.assign(bytes, bytes + sizeof(double));
  store.values["s"] = std::move(sparse);
  StatusOr<FeatureMatrix> x = FeatureMatrix::form(store, {"s"}, 1, "zyvo.feature/Test");
  ASSERT_TRUE(x.ok()) << x.message();
  EXPECT_TRUE(x.value().is_f64());
  expect_elements(x.value().tensor(), {0, 0, 2.25}, "sparse f64");
}

TEST(FeatureMatrix, TakeCopiesABorrowedViewIntoItsOwnBuffer) {
  const float outside[] = {1, 2, 3};
  Tensor view;
  view.dtype = DataType::FLOAT32;
  view.rows = 1;
  view.cols = 3;
  view.extras = std::make_unique<Tensor::Extras>();
  // The tensor points at an array it does not own, so the array has to outlive both the store and
  // the matrix formed from it.
  view.extras->external = outside;
  ValueStore store;
  store.values["v"] = std::move(view);
  StatusOr<FeatureMatrix> x = FeatureMatrix::form(store, {"v"}, 1, "zyvo.feature/Test");
  ASSERT_TRUE(x.ok()) << x.message();
  // Equal addresses show that forming X from this single dense input made no copy, so the copy has
  // to happen in take().
  EXPECT_EQ(&x.value().tensor(), &store.values["v"]);  // read in place
  Tensor owned = x.value().take();
  ASSERT_NE(owned.mutable_data(), nullptr);
  // Writing through the taken tensor shows whose memory it is: the new tensor reads 9 first, while
  // the outside array still holds 1.
  static_cast<float*>(owned.mutable_data())[0] = 9;
  EXPECT_EQ(outside[0], 1.0f);
  expect_elements(owned, {9, 2, 3}, "owned copy");
}

TEST(FeatureMatrix, RefusesWhatItCannotRead) {
  ValueStore store;
  store.values["short"] = Tensor::from_floats(1, 2, {1, 2});
  Tensor truncated = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  // The shape asks for four floats, 16 bytes, but the buffer now claims 8. Going by the shape
  // alone would read past the claimed end.
  truncated.store.nbytes = 2 * sizeof(float);  // a buffer shorter than the shape says
  store.values["truncated"] = std::move(truncated);
  struct Case {
    std::vector<std::string> inputs;
    int n_rows;
    std::string message;
  } cases[] = {
      {{"short"}, 3, "zyvo.feature/Test: input 'short' has 1 rows, expected 3"},
      {{"short", "short"}, 2, "zyvo.feature/Test: input 'short' has 1 rows, expected 2"},
      {{"truncated"},
       2,
       "zyvo.feature/Test: input 'truncated' holds fewer elements than its shape"},
  };
  for (const Case& c : cases) {
    StatusOr<FeatureMatrix> x = FeatureMatrix::form(store, c.inputs, c.n_rows, "zyvo.feature/Test");
    ASSERT_FALSE(x.ok()) << c.message;
    EXPECT_THAT(x, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message));
  }
  // An unknown name throws instead of returning a Status. The inner catch checks the text and
  // rethrows, so that EXPECT_THROW still sees the exception and can check its type.
  EXPECT_THROW(
      {
        try {
          static_cast<void>(FeatureMatrix::form(store, {"absent"}, 1, "zyvo.feature/Test"));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "zyvo: graph value 'absent' not found");
          throw;
        }
      },
      std::runtime_error);
}

// With one input the position is one plus the index, so index 2 gives 3. With two inputs, indices
// 0 and 2 both give 2, the first position after the list. No result here falls on a listed input.
TEST(ParameterPosition, AlwaysPastTheInputList) {
  EXPECT_EQ(parameter_position({"x"}, 0), 1u);
  EXPECT_EQ(parameter_position({"x"}, 2), 3u);
  EXPECT_EQ(parameter_position({"a", "b"}, 0), 2u);
  EXPECT_EQ(parameter_position({"a", "b"}, 2), 2u);
}

template <typename T>
class ParameterTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ParameterTest, Precisions);

// Parameters of several element types are read as T. The input name "x" is listed but never
// stored, so these lookups work without its tensor.
TYPED_TEST(ParameterTest, ReadsStopAtWhatTheTensorHolds) {
  using T = TypeParam;
  ValueStore store;
  // 0.1 has no exact binary form, so it shows the conversion: read as double, this element is the
  // float's value widened, not the double 0.1. The f64 tensor below shows the reverse, narrowed
  // when T is float.
  store.values["f32"] = Tensor::from_floats(1, 3, {0.1f, 2, 3});
  store.values["f64"] = typed_tensor<double>(3, 1, {0.1, 2, 3});
  store.values["scalar"] = Tensor(1, 1, 4.0f);
  store.values["ints"] = raw_tensor<int32_t>(DataType::INT32, 1, 2, {5, -6});
  store.values["empty"] = Tensor::from_floats(0, 3, {});
  Tensor truncated = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  // Three floats are left for a 2 x 2 shape, so the float read further down must report a size of
  // 3, not 4.
  truncated.store.nbytes = 3 * sizeof(float);
  if (std::is_same_v<T, float>)
    store.values["truncated"] = std::move(truncated);
  else
    store.values["truncated"] =
        typed_tensor<double>(1, 1, {1});  // only the f32 path reads in place

  struct Case {
    const char* attr;
    bool present;
    std::vector<double> elements;
  } cases[] = {
      {"f32", true, {static_cast<double>(static_cast<T>(0.1f)), 2, 3}},
      {"f64", true, {static_cast<double>(static_cast<T>(0.1)), 2, 3}},
      {"scalar", true, {4}},
      {"ints", true, {5, -6}},
      {"empty", true, {}},
      {"missing", false, {}},
  };
  Attrs attrs;
  for (const Case& c : cases) attrs[c.attr] = tensor_attr(c.attr);
  for (const Case& c : cases) {
    const Parameter<T> p = find_parameter<T>(store, {"x"}, 0, attrs, c.attr);
    EXPECT_EQ(p.present(), c.present) << c.attr;
    // Present and usable differ for "empty": its tensor is found but has no elements. "missing" is
    // neither, because its attribute names a value that is not in the store.
    EXPECT_EQ(p.usable(), !c.elements.empty()) << c.attr;
    // The size must match before the loop indexes p, or a short parameter would be read past its
    // end.
    ASSERT_EQ(p.size(), static_cast<int64_t>(c.elements.size())) << c.attr;
    for (size_t k = 0; k < c.elements.size(); ++k)
      EXPECT_EQ(static_cast<double>(p[static_cast<int64_t>(k)]), c.elements[k]) << c.attr << k;
  }
  if (std::is_same_v<T, float>) {
    attrs["truncated"] = tensor_attr("truncated");
    EXPECT_EQ(find_parameter<T>(store, {"x"}, 0, attrs, "truncated").size(), 3);
  }
}

TYPED_TEST(ParameterTest, AMovedParameterKeepsItsElements) {
  using T = TypeParam;
  ValueStore store;
  // 1 x 1 tensors of the other element type: converted, and inline in their tensors.
  store.values["other"] = std::is_same_v<T, float> ? typed_tensor<double>(1, 1, {6.5})
                                                   : Tensor::from_floats(1, 1, {6.5f});
  store.values["ints"] = raw_tensor<int64_t>(DataType::INT64, 1, 1, {-4});
  const Attrs attrs = {{"other", tensor_attr("other")}, {"ints", tensor_attr("ints")}};
  std::vector<Parameter<T>> moved;
  for (const char* name : {"other", "ints"})
    moved.push_back(find_parameter<T>(store, {"x"}, 0, attrs, name));
  // Growing the vector moves the parameters to new addresses. A parameter that pointed into its
  // own old storage would then read freed memory, so the checks below look at the elements as well
  // as the sizes.
  moved.reserve(64);  // relocates both
  ASSERT_EQ(moved[0].size(), 1);
  ASSERT_EQ(moved[1].size(), 1);
  EXPECT_EQ(moved[0][0], T(6.5));
  EXPECT_EQ(moved[1][0], T(-4));
}

TYPED_TEST(ParameterTest, ListedInputIsNeverTheParameter) {
  using T = TypeParam;
  ValueStore store;
  // Three different values tell the sources apart: 1 is X, 2 is an extra input and 3 is the
  // attribute's tensor. Reading 3 for both lists shows that extra inputs do not stand in for the
  // parameter.
  store.values["x"] = Tensor::from_floats(1, 1, {1});
  store.values["given"] = Tensor::from_floats(1, 1, {2});
  store.values["attr"] = Tensor::from_floats(1, 1, {3});
  const Attrs attrs = {{"mean", tensor_attr("attr")}};
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{"x", "given"}, std::vector<std::string>{"x", "given", "given"}}) {
    const Parameter<T> p = find_parameter<T>(store, inputs, 0, attrs, "mean");
    ASSERT_TRUE(p.usable());
    EXPECT_EQ(p[0], T(3));
  }
}

TEST(SizeBounds, SaturateAndCapElementsWithTheOperatorsPrefix) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Plain unsigned arithmetic would wrap: the sum to 3, and the product, 2^70, to 0. Either small
  // result would then pass a size limit.
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_mul(uint64_t{1} << 40, uint64_t{1} << 30), kMax);
  EXPECT_EQ(saturating_mul(0, kMax), 0u);

  struct Case {
    int64_t rows;
    int64_t cols;
    bool ok;
  } cases[] = {
      {0, 5'000'000'000, true}, {2147483647, 1, true}, {46341, 46341, false},
      {1, 2147483648, false},   {-1, 2, false},        {3, -1, false},
      {65536, 32768, false},    {65536, 32767, true},
  };
  // The limit applies to the product: 65536 x 32767 fits, while 65536 x 32768 is 2147483648, one
  // too many. Zero rows pass with five billion columns, since the product is 0, and a negative
  // dimension is refused.
  for (const Case& c : cases) {
    const Status s = check_output_elements("zyvo.feature/Op", "output", c.rows, c.cols);
    EXPECT_EQ(s.ok(), c.ok) << c.rows << " x " << c.cols;
  }
  const Status past = check_output_elements("zyvo.feature/Op", "output", 46341, 46341);
  EXPECT_EQ(past.message(),
            "zyvo.feature/Op: output of 46341 x 46341 elements exceeds 2147483647 elements");
  // The request's size is at fault: answered as a bad request, never as a server failure.
  EXPECT_EQ(past.code(), zyvo::rt::ErrorCode::REQUEST_TOO_LARGE);
}

// The limits apply after truncation, so 2147483647.9 still gives the largest int32, while
// 2147483648.0 takes the fallback. Converting an out-of-range double or a NaN straight to int32 is
// undefined in C++. No in-range row expects -77, so that result can only be the fallback.
TEST(TruncateToInt32, TowardZeroWithNaNAndOutOfRangeToTheFallback) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int32_t expected;
  } cases[] = {
      {2.7, 2},
      {-0.5, 0},
      {-3.9, -3},
      {2147483647.9, 2147483647},
      {-2147483648.9, std::numeric_limits<int32_t>::min()},
      {2147483648.0, -77},
      {-2147483649.0, -77},
      {nan, -77},
      {inf, -77},
      {-inf, -77},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_to_int32(c.v, -77), c.expected) << c.v;
}

}  // namespace
}  // namespace feature_frame_test
}  // namespace zyvo::rt::impl
