/*
 * Checks the helpers that operators use to read their arguments: typed attribute getters, the
 * lookup of a parameter tensor, and the joining of several inputs into one matrix. The getters
 * never report an error; an attribute that is absent or of an unsuitable kind yields the caller's
 * default. The tensor lookup signals absence with a null pointer, so its callers must test for it.
 * Joining is the strict one: a short input is returned as a Status, and an unknown name throws.
 */
#include "runtime/ops/operator_helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace operator_helpers_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// attr_i takes INT, FLOAT and the first element of INTS, and narrows to int32. 4294967297 is 2^32
// + 1 and keeps its low 32 bits, giving 1. Floats truncate toward zero, so -2.9 gives -2, while
// NaN and 3e9 give the smallest int32. Strings, bools and an empty INTS list fall back to the
// default 42.
TEST(AttrGetters, ReadOnlyTheKindsTheyAccept) {
  const Attrs attrs = {
      {"big", int_attr(4294967297)},
      {"neg_int", int_attr(-5)},
      {"f", float_attr(2.9)},
      {"neg_f", float_attr(-2.9)},
      {"huge_f", float_attr(3e9)},
      {"nan_f", float_attr(std::nan(""))},
      {"edge_f", float_attr(-2147483648.5)},
      {"ints", ints_attr({7, 8})},
      {"no_ints", ints_attr({})},
      {"s5", string_attr("5")},
      {"yes", bool_attr(true)},
      {"two", int_attr(2)},
      {"zero", int_attr(0)},
      {"one_f", float_attr(1.0)},
      {"s_true", string_attr("true")},
  };
  struct IntCase {
    const char* name;
    int expected;
  } ints[] = {
      {"big", 1},
      {"neg_int", -5},
      {"f", 2},
      {"neg_f", -2},
      {"huge_f", std::numeric_limits<int32_t>::min()},
      {"nan_f", std::numeric_limits<int32_t>::min()},
      {"edge_f", -2147483648},
      {"ints", 7},
      {"no_ints", 42},
      {"s5", 42},
      {"yes", 42},
      {"absent", 42},
  };
  for (const IntCase& c : ints) EXPECT_EQ(attr_i(attrs, c.name, 42), c.expected) << c.name;

  // BOOL and INT are accepted, with non-zero meaning true. "zero" has the default true to show
  // that a present 0 overrides it; the float 1.0 and the string "true" are not converted.
  struct BoolCase {
    const char* name;
    bool default_value;
    bool expected;
  } bools[] = {
      {"yes", false, true},    {"two", false, true},     {"zero", true, false},
      {"one_f", false, false}, {"s_true", false, false}, {"absent", true, true},
  };
  for (const BoolCase& c : bools)
    EXPECT_EQ(attr_b(attrs, c.name, c.default_value), c.expected) << c.name;

  EXPECT_EQ(attr_s(attrs, "s5", "d"), "5");
  EXPECT_EQ(attr_s(attrs, "two", "d"), "d");
  EXPECT_EQ(attr_s(attrs, "absent", "d"), "d");
}

TEST(ResolveTensor, PrefersAVisibleExtraInputThenTheAttributesReference) {
  // Constants live outside the store, which is given a pointer to this map, so the map is declared
  // first and outlives it.
  ConstantMap constants;
  constants["mean_const"] = std::make_shared<const Tensor>(Tensor(1, 1, 1.0f));
  ValueStore store(&constants);
  store.values["x"] = Tensor(1, 1, 0.0f);
  store.values["extra"] = Tensor(1, 1, 2.0f);
  const std::vector<std::string> with_extra = {"x", "extra"};
  const std::vector<std::string> unproduced = {"x", "never_made"};
  const std::vector<std::string> only_x = {"x"};
  const Attrs by_ref = {{"mean", tensor_attr("mean_const")}};
  const Attrs dangling = {{"mean", tensor_attr("no_such_constant")}};
  const Attrs wrong_kind = {{"mean", int_attr(3)}};
  struct Case {
    const char* label;
    // The table keeps references, so the input lists and attributes are named locals that live as
    // long as the cases.
    const std::vector<std::string>& inputs;
    const Attrs& attrs;
    // Compared by address: the helper must return the stored tensor itself and not an equal one.
    // The values 1 and 2 never enter the comparison.
    const Tensor* expected;
  } cases[] = {
      {"extra input wins", with_extra, by_ref, &store.get("extra")},
      {"index beyond the inputs uses the attribute", only_x, by_ref, &store.get("mean_const")},
      {"an unproduced input falls through", unproduced, by_ref, &store.get("mean_const")},
      {"neither gives null", unproduced, dangling, nullptr},
      {"an attribute of another kind gives null", only_x, wrong_kind, nullptr},
      {"no attribute gives null", only_x, {}, nullptr},
  };
  // Index 1 is the optional second input. Lists holding just "x" have no such index, and
  // "never_made" has the index but no tensor behind it; both move on to the attribute.
  for (const Case& c : cases)
    EXPECT_EQ(resolve_t(store, c.inputs, 1, c.attrs, "mean"), c.expected) << c.label;
}

// Rows are interleaved in the result: row 0 of "a" is followed by row 0 of "i", giving 1, 2, -7
// and then 3, 4, 9. A string input still occupies its column, so the columns after it keep their
// positions. With no inputs the result is a 2 x 0 tensor, not an error.
TEST(ConcatInputs, LaysInputsSideBySideAsFloat32) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {-7, 9});
  // The row offsets {0, 1, 1} put the single stored value 5 in row 0, column 1. The other three
  // cells must read as the default 0.5, not as 0.
  store.values["sp"] = Tensor::sparse_csr_f32(2, 2, {5.0f}, {1}, {0, 1, 1}, 0.5f);
  store.values["s"] = string_tensor(2, 1, {"p", "q"});
  store.values["long"] = Tensor::from_floats(3, 1, {8, 9, 10});
  struct Case {
    const char* label;
    std::vector<std::string> inputs;
    int cols;
    std::vector<double> expected;
  } cases[] = {
      {"dense then int64", {"a", "i"}, 3, {1, 2, -7, 3, 4, 9}},
      {"sparse keeps its default", {"sp"}, 2, {0.5, 5, 0.5, 0.5}},
      {"strings become zeros", {"s", "a"}, 3, {0, 1, 2, 0, 3, 4}},
      {"a longer input is cut to the run", {"long"}, 1, {8, 9}},
      {"no inputs", {}, 0, {}},
  };
  for (const Case& c : cases) {
    StatusOr<Tensor> joined = concat_inputs(store, c.inputs, 2, "test/Op");
    ASSERT_TRUE(joined.ok()) << c.label << ": " << joined.message();
    EXPECT_EQ(joined.value().dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(joined.value().rows, 2) << c.label;
    EXPECT_EQ(joined.value().cols, c.cols) << c.label;
    expect_elements(joined.value(), c.expected, c.label);
  }
}

// A 1 x 1 tensor is not repeated over the rows here, so "one" is refused for two rows and accepted
// for one. A name that the store does not know is reported by an exception, so callers cannot rely
// on the Status alone.
TEST(ConcatInputs, RefusesShortInputsAndThrowsForUnknownOnes) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(2, 1, {1, 2});
  store.values["one"] = Tensor(1, 1, 3.0f);
  const StatusOr<Tensor> joined = concat_inputs(store, {"a", "one"}, 2, "test/Op");
  ASSERT_FALSE(joined.ok());
  EXPECT_THAT(joined,
              StatusIs(ErrorCode::INVALID_ARGUMENT, "test/Op: input 'one' has 1 rows, expected 2"));
  EXPECT_TRUE(concat_inputs(store, {"one"}, 1, "test/Op").ok());
  EXPECT_THROW(concat_inputs(store, {"a", "nope"}, 2, "test/Op"), std::runtime_error);
}

}  // namespace
}  // namespace operator_helpers_test
}  // namespace zyvo::rt::impl
