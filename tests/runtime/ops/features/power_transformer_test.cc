// The power transformer through the registry, on the FLOAT32 and the FLOAT64 path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/feature_op_cases.h"

namespace zyvo::rt::impl {
namespace power_transformer_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

// Runs the power transformer end to end on one small matrix per case and compares the stored
// result with hand-derived numbers. A case builds a ValueStore, adds its parameters as tensors
// named through the attributes, stores the input as "x", runs the operator and reads "y" back. The
// order matters: parameters and input must be in the store before the run. The typed suite repeats
// this for float and double, with the output type and the tolerance following the element type.
template <typename T>
class PowerTransformerTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PowerTransformerTest, Precisions);

TYPED_TEST(PowerTransformerTest, YeoJohnsonAndBoxCoxPerColumn) {
  using T = TypeParam;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double ln2 = std::log(2.0);
  // The floor is cast to T and its logarithm taken in T, so the expected value carries the
  // rounding of the path under test before it is widened for the comparison.
  const double ln_floor = static_cast<double>(std::log(static_cast<T>(1e-10)));
  struct Case {
    const char* label;
    Attrs scalars;
    std::vector<double> lambdas;  // empty: no "lambdas" tensor
    std::vector<double> x;        // one row per element, one column
    std::vector<double> expected;
  } cases[] = {
      {"yeo-johnson lambda 1 is the identity", {}, {1}, {2.5, -2, 0}, {2.5, -2, 0}},
      {"yeo-johnson lambda 0", {}, {0}, {1, -1}, {ln2, -1.5}},
      {"yeo-johnson lambda 2", {}, {2}, {-1, 1}, {-ln2, 1.5}},
      {"yeo-johnson lambda 5e-9 is lambda 0", {}, {5e-9}, {1}, {ln2}},
      // 2 - (2 + 5e-9) is below 1e-8, so the negative side takes the logarithmic limit.
      {"yeo-johnson lambda 2 + 5e-9", {}, {2 + 5e-9}, {-1}, {-ln2}},
      {"yeo-johnson NaN", {}, {0.5}, {nan}, {nan}},
      {"no lambdas is lambda 0", {}, {}, {3, -1}, {std::log(4.0), -1.5}},
      {"box-cox lambda 0 floors at 1e-10",
       {{"method", string_attr("box_cox")}},
       {0},
       {0, -3},
       {ln_floor, ln_floor}},
      {"box-cox lambda 1",
       {{"method", string_attr("box_cox")}},
       {1},
       {-3, 5},
       {static_cast<double>(static_cast<T>(1e-10) - T(1)), 4}},
      {"box-cox NaN", {{"method", string_attr("box_cox")}}, {0.5}, {nan}, {nan}},
      {"box-cox with a hyphen is yeo-johnson",
       {{"method", string_attr("box-cox")}},
       {0},
       {1},
       {ln2}},
      {"BOX_COX is yeo-johnson", {{"method", string_attr("BOX_COX")}}, {0}, {-1}, {-1.5}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    Attrs attrs = c.scalars;
    // An empty list adds neither the tensor nor its attribute, so that case reaches the operator's
    // own default: 3 becomes ln(3 + 1) = ln 4, as with lambda 0.
    if (!c.lambdas.empty()) add_parameter<T>(store, attrs, "lambdas", 1, 1, c.lambdas);
    const int rows = static_cast<int>(c.x.size());
    store.values["x"] = matrix_of<T>(rows, 1, c.x);
    const Status s = run_feature(store, rows, "PowerTransformer", {"x"}, attrs);
    // A failed run ends the whole test here, before "y" is looked up in a store that may not hold
    // it.
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    EXPECT_EQ(store.values.at("y").dtype, kPathType<T>) << c.label;
    expect_near_elements(store.values.at("y"), c.expected, kPathTolerance<T>, c.label);
  }
}

TYPED_TEST(PowerTransformerTest, StandardisesOnlyWithMeanAndScale) {
  using T = TypeParam;
  const double ln2 = std::log(2.0);
  // The flags decide which of the two tensors exist. With both, column 0 becomes (ln 2 - 1) / 2
  // and column 1 becomes 4 - 5 = -1; with either one absent, neither centring nor scaling happens
  // and the transformed values ln 2 and 4 remain.
  struct Case {
    const char* label;
    Attrs scalars;
    bool mean;
    bool scale;
    std::vector<double> expected;
  } cases[] = {
      {"both", {}, true, true, {(ln2 - 1) / 2, 4 - 5}},
      {"mean without scale: no centring", {}, true, false, {ln2, 4}},
      {"scale without mean", {}, false, true, {ln2, 4}},
      {"standardize int 0", {{"standardize", int_attr(0)}}, true, true, {ln2, 4}},
      {"standardize false", {{"standardize", bool_attr(false)}}, true, true, {ln2, 4}},
      {"standardize as a string is true",
       {{"standardize", string_attr("false")}},
       true,
       true,
       {(ln2 - 1) / 2, 4 - 5}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    Attrs attrs = c.scalars;
    // Column 0: lambda 0 (1 -> ln 2); column 1: lambda 1 (4 -> 4). Scale 0 in column 1 keeps the
    // centred value.
    add_parameter<T>(store, attrs, "lambdas", 1, 2, {0, 1});
    if (c.mean) add_parameter<T>(store, attrs, "mean", 1, 2, {1, 5});
    if (c.scale) add_parameter<T>(store, attrs, "scale", 1, 2, {2, 0});
    store.values["x"] = matrix_of<T>(1, 2, {1, 4});
    ASSERT_TRUE(run_feature(store, 1, "PowerTransformer", {"x"}, attrs).ok()) << c.label;
    expect_near_elements(store.values.at("y"), c.expected, kPathTolerance<T>, c.label);
  }
}

// A short lambdas tensor differs from an absent one. Here only column 0 has a lambda, so 1 becomes
// ln 2 while 3 and -1 pass through; under the default lambda 0 they would become ln 4 and -1.5.
TYPED_TEST(PowerTransformerTest, ShortLambdasLeaveTheColumnsPastTheirEnd) {
  using T = TypeParam;
  ValueStore store;
  Attrs attrs;
  add_parameter<T>(store, attrs, "lambdas", 1, 1, {0});
  store.values["x"] = matrix_of<T>(1, 3, {1, 3, -1});
  ASSERT_TRUE(run_feature(store, 1, "PowerTransformer", {"x"}, attrs).ok());
  expect_near_elements(store.values.at("y"), {std::log(2.0), 3, -1}, kPathTolerance<T>, "short");
}

}  // namespace
}  // namespace power_transformer_test
}  // namespace zyvo::rt::impl
