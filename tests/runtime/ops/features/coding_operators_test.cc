// The coding operators' registration: every name resolves, and each second name behaves as its
// main name.
#include "runtime/ops/features/coding_operators.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/ops/op_graph.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {
namespace coding_operators_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

// Checks the registry's names for the coding operators rather than their arithmetic. One test
// looks the names up directly, one runs the operators with nothing to read or nothing to write,
// and one runs an alias and its main name on the same store and compares the two results. The
// results are held against each other, not against fixed numbers, so a change to an operator's
// rules does not need a change here.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TEST(CodingOperators, EveryNameResolves) {
  // Registration has to come before the lookups, which would otherwise depend on another test
  // having filled the shared registry.
  register_builtin_operators();
  const OperatorRegistry& registry = OperatorRegistry::instance();
  // The first fourteen are main names; the six from "Binarize" on are the second names compared
  // further down. A newly registered name has to be added by hand.
  const char* const names[] = {
      "Binarizer",     "Bucketizer",     "Discretizer",   "Imputer",        "MissingIndicator",
      "OneHotEncoder", "OrdinalEncoder", "LabelEncoder",  "LabelBinarizer", "MultiLabelBinarizer",
      "TargetEncoder", "NormContinuous", "NormDiscrete",  "MapValues",      "Binarize",
      "Discretize",    "Impute",         "SimpleImputer", "LabelEncode",    "OneHotEncode"};
  for (const char* name : names) EXPECT_NE(registry.find("zyvo.feature", name), nullptr) << name;
  // Lookup respects case, and the next check shows that a name is found under its own domain and
  // not under another.
  EXPECT_EQ(registry.find("zyvo.feature", "binarizer"), nullptr);
  EXPECT_EQ(registry.find("zyvo.core", "Imputer"), nullptr);
}

TEST(CodingOperators, EmptyInputOrOutputListsWriteNothing) {
  const char* const names[] = {
      "Binarizer",     "Bucketizer",     "Discretizer",  "Imputer",        "MissingIndicator",
      "OneHotEncoder", "OrdinalEncoder", "LabelEncoder", "LabelBinarizer", "MultiLabelBinarizer",
      "TargetEncoder", "NormContinuous", "NormDiscrete", "MapValues"};
  // Attributes that would make every operator write something if it ran.
  const Attrs attrs = {{"boundaries", floats_attr({1})},  {"bin_left", tensor_attr("x")},
                       {"bin_right", tensor_attr("x")},   {"bin_values", tensor_attr("x")},
                       {"orig_points", tensor_attr("x")}, {"norm_points", tensor_attr("x")},
                       {"keys", tensor_attr("x")},        {"values", tensor_attr("x")}};
  for (const char* name : names) {
    ValueStore store;
    // The same tensor serves as input and as each table that the attributes name, so no operator
    // can stay idle for want of a table.
    store.values["x"] = Tensor::from_floats(1, 2, {1, 2});
    EXPECT_TRUE(run_op(store, 1, "zyvo.feature", name, {}, {"out"}, attrs).ok()) << name;
    EXPECT_TRUE(run_op(store, 1, "zyvo.feature", name, {"x"}, {}, attrs).ok()) << name;
    // Counting the entries catches a write under any name, not just "out": "x" must be the one
    // value left.
    EXPECT_EQ(store.values.size(), 1u) << name;
  }
}

TEST(CodingOperators, SecondNamesBehaveAsTheirMainNames) {
  // The attributes differ from pair to pair, so an alias bound to the wrong operator, or one that
  // drops its attributes, should give a different result.
  struct Pair {
    const char* alias;
    const char* main;
    std::vector<std::string> inputs;
    Attrs attrs;
  } pairs[] = {
      {"Binarize", "Binarizer", {"x"}, {{"threshold", float_attr(1.5)}}},
      {"Discretize",
       "Discretizer",
       {"x", "left", "right", "codes"},
       {{"default_value", float_attr(-1)}}},
      {"Impute", "Imputer", {"x"}, {{"fill_value", float_attr(9)}}},
      {"SimpleImputer", "Imputer", {"x"}, {{"fill_tensor", tensor_attr("codes")}}},
      {"LabelEncode", "LabelEncoder", {"x"}, {{"labels", tensor_attr("left")}}},
      {"OneHotEncode",
       "OneHotEncoder",
       {"x"},
       {{"categories", tensor_attr("codes")}, {"category_offsets", tensor_attr("left")}}},
  };
  for (const Pair& p : pairs) {
    ValueStore store;
    // The NaN gives the imputers a missing value to handle.
    store.values["x"] = Tensor::from_floats(2, 2, {0, 1, 2, kNaNf});
    // Has three roles: lower bounds for Discretize, labels for LabelEncode and offsets for
    // OneHotEncode. As offsets over the two entries of "codes" it gives column 0 a block of two
    // and column 1 an empty one.
    store.values["left"] = Tensor::from_floats(1, 2, {0, 2});
    store.values["right"] = Tensor::from_floats(1, 2, {1, 3});
    store.values["codes"] = Tensor::from_floats(1, 2, {10, 20});
    // Both runs use one store under different output names, so the second cannot overwrite the
    // first.
    ASSERT_TRUE(run_op(store, 2, "zyvo.feature", p.alias, p.inputs, {"by_alias"}, p.attrs).ok())
        << p.alias;
    ASSERT_TRUE(run_op(store, 2, "zyvo.feature", p.main, p.inputs, {"by_main"}, p.attrs).ok())
        << p.main;
    const Tensor& by_alias = store.get("by_alias");
    const Tensor& by_main = store.get("by_main");
    EXPECT_EQ(by_alias.dtype, by_main.dtype) << p.alias;
    EXPECT_EQ(by_alias.rows, by_main.rows) << p.alias;
    EXPECT_EQ(by_alias.cols, by_main.cols) << p.alias;
    const std::vector<double> main_elements = elements_of(by_main);
    expect_elements(by_alias, main_elements, p.alias);
    // An empty result would make the comparison say nothing.
    EXPECT_FALSE(main_elements.empty()) << p.alias;
  }
}

}  // namespace
}  // namespace coding_operators_test
}  // namespace zyvo::rt::impl
