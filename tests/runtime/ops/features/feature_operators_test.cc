// What every numeric feature operator shares, shown through the registry: registration, empty
// name lists, forming X, the precision path, the output's layout, reruns and failures; and a model
// file that chains them, loaded, verified and run through zyvo::rt::Model.
#include "runtime/ops/features/feature_operators.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/ops/operator_registry.h"
#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace feature_operators_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Every operator of the family with parameters that make it change its input.
struct Family {
  const char* op;
  bool transforms_in_place;  // output shaped like X
};
const Family kOperators[] = {
    {"StandardScaler", true},      {"MinMaxScaler", true},       {"RobustScaler", true},
    {"MaxAbsScaler", true},        {"Normalizer", true},         {"PowerTransformer", true},
    {"QuantileTransformer", true}, {"SplineTransformer", false}, {"PolynomialFeatures", false},
};

// Parameters as FLOAT32 constants, the way a model file gives them.
void add_parameters(ValueStore& store, Attrs& attrs) {
  const struct {
    const char* attr;
    std::vector<double> values;
  } parameters[] = {
      {"mean", {1, 2, 3}},
      {"center", {1, 2, 3}},
      {"scale", {2, 4, 8}},
      {"data_min", {0, 1, 2}},
      {"data_max", {4, 4, 4}},
      {"lambdas", {0.5, 1.5, 2.5}},
      {"quantiles", {0, 0.5, 1}},
      {"references", {0, 1, 2, 0, 2, 4, 0, 3, 6}},
      {"knots", {0, 0, 0, 2, 2, 2, 4, 4, 4, 6, 6, 6}},
  };
  for (const auto& p : parameters) {
    add_parameter<float>(store, attrs, p.attr, 1, static_cast<int>(p.values.size()), p.values);
  }
  attrs["degree"] = int_attr(1);
}

TEST(FeatureOperators, RegisteredUnderTheFeatureDomain) {
  register_builtin_operators();
  const OperatorRegistry& registry = OperatorRegistry::instance();
  for (const Family& f : kOperators) {
    EXPECT_NE(registry.find("zyvo.feature", f.op), nullptr) << f.op;
    EXPECT_EQ(registry.find("zyvo.core", f.op), nullptr) << f.op;
  }
  EXPECT_EQ(registry.find("zyvo.feature", "standardscaler"), nullptr);
}

TEST(FeatureOperators, EmptyInputOrOutputListsWriteNothing) {
  for (const Family& f : kOperators) {
    ValueStore store;
    Attrs attrs;
    add_parameters(store, attrs);
    store.values["x"] = matrix_of<float>(1, 3, {1, 2, 3});
    const size_t before = store.values.size();
    EXPECT_TRUE(run_op(store, 1, "zyvo.feature", f.op, {}, {"y"}, attrs).ok()) << f.op;
    EXPECT_TRUE(run_op(store, 1, "zyvo.feature", f.op, {"x"}, {}, attrs).ok()) << f.op;
    EXPECT_EQ(store.values.size(), before) << f.op;
  }
}

TEST(FeatureOperators, PrecisionFollowsXAndOneByOneIsScalar) {
  for (const Family& f : kOperators) {
    ValueStore store;
    Attrs attrs;
    add_parameters(store, attrs);
    store.values["x64"] = matrix_of<double>(2, 2, {1.5, 2.5, 3.5, 0.5});
    store.values["a64"] = matrix_of<double>(2, 1, {1.5, 3.5});
    store.values["b32"] = matrix_of<float>(2, 1, {2.5, 0.5});
    store.values["one"] = matrix_of<float>(1, 1, {1.5});
    ASSERT_TRUE(run_feature(store, 2, f.op, {"x64"}, attrs, "single").ok()) << f.op;
    ASSERT_TRUE(run_feature(store, 2, f.op, {"a64", "b32"}, attrs, "joined").ok()) << f.op;
    const Tensor& single = store.values.at("single");
    const Tensor& joined = store.values.at("joined");
    EXPECT_EQ(single.dtype, DataType::FLOAT64) << f.op;
    EXPECT_EQ(joined.dtype, DataType::FLOAT32) << f.op;
    ASSERT_EQ(single.cols, joined.cols) << f.op;
    // The same data on both paths; these values are exact in single precision at every step but
    // the power and quantile transforms, which agree to single precision.
    expect_near_elements(joined, elements_of(single), 1e-6, f.op);
    if (f.transforms_in_place) {
      ASSERT_TRUE(run_feature(store, 1, f.op, {"one"}, attrs, "scalar").ok()) << f.op;
      EXPECT_EQ(store.values.at("scalar").layout, TensorLayout::SCALAR) << f.op;
    }
  }
}

TEST(FeatureOperators, ZeroRowsStoreXUnchanged) {
  for (const Family& f : kOperators) {
    if (!f.transforms_in_place) continue;
    ValueStore store;
    Attrs attrs;
    add_parameters(store, attrs);
    store.values["x"] = matrix_of<float>(2, 3, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(run_feature(store, 0, f.op, {"x"}, attrs).ok()) << f.op;
    expect_elements(store.values.at("y"), {1, 2, 3, 4, 5, 6}, f.op);
  }
}

TEST(FeatureOperators, AParameterListedAsAnInputIsConcatenated) {
  ValueStore store;
  Attrs attrs;
  add_parameter<float>(store, attrs, "mean", 1, 2, {1, 2});
  store.values["x"] = matrix_of<float>(1, 1, {10});
  // "p_mean" becomes X's columns 1 and 2; the mean still comes from the attribute (and is one
  // element short of X's width, so column 2 is not centred).
  ASSERT_TRUE(run_feature(store, 1, "StandardScaler", {"x", "p_mean"}, attrs).ok());
  const Tensor& y = store.values.at("y");
  ASSERT_EQ(y.cols, 3);
  expect_elements(y, {10 - 1, 1 - 2, 2}, "concatenated");
}

TEST(FeatureOperators, ARerunReplacesTheOutput) {
  ValueStore store;
  Attrs attrs;
  add_parameter<float>(store, attrs, "scale", 1, 1, {2});
  store.values["x"] = matrix_of<float>(1, 1, {8});
  ASSERT_TRUE(run_feature(store, 1, "MaxAbsScaler", {"x"}, attrs).ok());
  store.values["x"] = matrix_of<float>(2, 1, {6, 4});
  ASSERT_TRUE(run_feature(store, 2, "MaxAbsScaler", {"x"}, attrs).ok());
  expect_elements(store.values.at("y"), {3, 2}, "second run");
}

TEST(FeatureOperators, MissingOrShortInputs) {
  for (const Family& f : kOperators) {
    ValueStore store;
    Attrs attrs;
    add_parameters(store, attrs);
    store.values["x"] = matrix_of<float>(2, 3, {1, 2, 3, 4, 5, 6});
    try {
      static_cast<void>(run_feature(store, 2, f.op, {"x", "absent"}, attrs));
      ADD_FAILURE() << f.op << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "zyvo: graph value 'absent' not found") << f.op;
    }
    EXPECT_EQ(store.values.count("y"), 0u) << f.op;
    for (const std::vector<std::string>& inputs :
         {std::vector<std::string>{"x"}, std::vector<std::string>{"x", "x"}}) {
      const Status s = run_feature(store, 3, f.op, inputs, attrs);
      EXPECT_THAT(
          s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                      std::string("zyvo.feature/") + f.op + ": input 'x' has 2 rows, expected 3"))
          << f.op;
      EXPECT_EQ(store.values.count("y"), 0u) << f.op;
    }
  }
}

TEST(FeatureOperators, ChainedInAModelFileTheyLoadVerifyAndPredict) {
  auto loaded =
      Model::load(std::string(ZYVO_FIXTURE_DIR) + "/features/numeric_pipeline.zyvo", LoadOptions{});
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  TensorMap inputs;
  // Standardised to [0.5, 0.25]: levels [0.25, 0.125] (up to the 1e-12 in the interpolation).
  inputs["x"] = Tensor::from_floats(1, 2, {2, 3});
  auto result = loaded.value()->predict(inputs, {});
  ASSERT_TRUE(result.ok()) << result.message();
  const Tensor& features = result.value().at("features");
  EXPECT_EQ(features.dtype, DataType::FLOAT32);
  expect_near_elements(features, {0.45, 0.125, 0.015625, 0.25, 0.03125, 0.0625}, 1e-7, "features");
}

}  // namespace
}  // namespace feature_operators_test
}  // namespace zyvo::rt::impl
