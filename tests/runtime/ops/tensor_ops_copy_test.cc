// Identity, Concat, Gather and TakeSlots run through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <optional>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace tensor_ops_copy_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs the operators that copy whole tensors or pick and join columns, checking both the values
// and what happens to the element type. Inputs go into a ValueStore, one operator runs over them
// by name, and its outputs are read from the same store. Plain copies keep dtype and layout, while
// picking and joining convert to FLOAT32. Refused runs must leave the output name unwritten, so
// the failing cases check the store as well as the status. run_pick_cases holds the loop for the
// table-driven Gather cases.
TEST(IdentityOp, CopiesPairsWhileBothNamesLast) {
  struct Case {
    // written[i] is compared with inputs[i]. With three inputs and two output names the third
    // input is dropped; with one input and two names the second name stays unwritten.
    std::vector<std::string> inputs, outputs, written, unwritten;
  } cases[] = {
      {{"a", "b", "c"}, {"oa", "ob"}, {"oa", "ob"}, {"oc"}},
      {{"a"}, {"oa", "ob"}, {"oa"}, {"ob"}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // The inputs differ in type and layout, so a copy that converted would be noticed. b has one
    // row in a run of two and is still accepted.
    store.values["a"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {5, 6});
    store.values["b"] = Tensor(1, 1, 2.5f);
    store.values["c"] = Tensor::from_floats(1, 2, {1, 2});
    ASSERT_TRUE(run_core(store, 2, "Identity", c.inputs, c.outputs).ok());
    for (size_t i = 0; i < c.written.size(); ++i) {
      const Tensor& in = store.get(c.inputs[i]);
      const Tensor& out = store.get(c.written[i]);
      EXPECT_EQ(out.dtype, in.dtype) << c.written[i];
      EXPECT_EQ(out.layout, in.layout) << c.written[i];
      EXPECT_EQ(elements_of(out), elements_of(in)) << c.written[i];
    }
    for (const std::string& name : c.unwritten) EXPECT_FALSE(store.has(name)) << name;
  }
}

TEST(IdentityOp, CopyIsIndependentOfItsSource) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(1, 2, {1, 2});
  ASSERT_TRUE(run_core(store, 1, "Identity", {"a"}, {"b"}).ok());
  // Changing the source after the run shows whether the two tensors share storage: b must still
  // begin with 1, not 9.
  static_cast<float*>(store.values["a"].mutable_data())[0] = 9.0f;
  expect_elements(store.get("b"), {1, 2}, "copy");
}

// Rows are joined one at a time: row 0 is {1, 2} from i followed by {0.5, 0.25, 9} from f, giving
// 2 + 3 = 5 columns.
TEST(ConcatOp, JoinsColumnsConvertedToFloat32) {
  ValueStore store;
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 2, 2, {1, 2, 3, 4});
  store.values["f"] = Tensor::from_floats(2, 3, {0.5f, 0.25f, 9, 7, 8, 6});
  ASSERT_TRUE(run_core(store, 2, "Concat", {"i", "f"}, {"out"}).ok());
  const Tensor& out = store.get("out");
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  ASSERT_EQ(out.rows, 2);
  ASSERT_EQ(out.cols, 5);
  expect_elements(out, {1, 2, 0.5, 0.25, 9, 3, 4, 7, 8, 6}, "concat");
}

// a has enough rows and comes first, yet nothing of it may reach the store once b is refused.
TEST(ConcatOp, RefusesAnInputShorterThanTheRun) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(3, 1, {1, 2, 3});
  store.values["b"] = Tensor::from_floats(1, 2, {1, 2});
  const Status s = run_core(store, 3, "Concat", {"a", "b"}, {"out"});
  EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT,
                          "zyvo.core/Concat: input 'b' has 1 rows, expected 3"));
  EXPECT_FALSE(store.has("out"));
}

// Column picking over x = FLOAT32 [2, 3] {0 1 2 / 10 11 12}.
struct PickCase {
  const char* label;
  // nullopt leaves the attribute unset, which differs from an empty list.
  std::optional<AttrVal> indices;
  int n;
  std::string error;           // empty: success
  std::vector<double> result;  // row-major
  // Expected width; the failing cases put 0 here, as they end before it is compared.
  int cols;
};

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper, so the cases
// after it do not run.
void run_pick_cases(const char* op, const std::vector<PickCase>& cases) {
  for (const PickCase& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(2, 3, {0, 1, 2, 10, 11, 12});
    Attrs attrs;
    if (c.indices) attrs["indices"] = *c.indices;
    const Status s = run_core(store, c.n, op, {"x"}, {"out"}, attrs);
    if (!c.error.empty()) {
      EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error)) << c.label;
      EXPECT_FALSE(store.has("out")) << c.label;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.rows, c.n) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    expect_elements(out, c.result, c.label);
  }
}

// Indices may repeat and come in any order, and the output is as wide as the list: {2, 0, 2} turns
// row {10, 11, 12} into {12, 10, 12}. An entry is narrowed to 32 bits before the range check, so
// 2^32 + 1 picks column 1. The run's row count decides how many rows are read; fewer than the
// input has is fine, more is refused.
TEST(GatherOp, PicksColumnsOfTheFirstInput) {
  run_pick_cases(
      "Gather", {
                    {"repeats and reorders", ints_attr({2, 0, 2}), 2, "", {2, 0, 2, 12, 10, 12}, 3},
                    {"reads only the run's rows", ints_attr({1}), 1, "", {1}, 1},
                    {"entries are 32-bit", ints_attr({(int64_t{1} << 32) + 1}), 2, "", {1, 11}, 1},
                    {"index past the last column",
                     ints_attr({0, 3}),
                     2,
                     "zyvo.core/Gather: index 3 out of range for 3 columns",
                     {},
                     0},
                    {"negative index",
                     ints_attr({-1}),
                     2,
                     "zyvo.core/Gather: index -1 out of range for 3 columns",
                     {},
                     0},
                    {"more rows than the input has",
                     ints_attr({0}),
                     3,
                     "zyvo.core/Gather: input 'x' has 2 rows, expected 3",
                     {},
                     0},
                });
}

TEST(GatherOp, WithoutUsableIndicesCopiesTheInputKeepingItsType) {
  // Absent, empty, a single INT and a tensor attribute all count as no index list. The input is
  // then copied and stays INT64, whereas a real pick converts to FLOAT32.
  const std::optional<AttrVal> variants[] = {std::nullopt, ints_attr({}), int_attr(1),
                                             tensor_attr("idx")};
  for (const std::optional<AttrVal>& indices : variants) {
    ValueStore store;
    store.values["x"] = raw_tensor<int64_t>(DataType::INT64, 2, 2, {1, 2, 3, 4});
    Attrs attrs;
    if (indices) attrs["indices"] = *indices;
    ASSERT_TRUE(run_core(store, 2, "Gather", {"x"}, {"out"}, attrs).ok());
    EXPECT_EQ(store.get("out").dtype, DataType::INT64);
    expect_elements(store.get("out"), {1, 2, 3, 4}, "copy");
  }
}

// One row and one index make a 1x1 result, which is stored inline with the SCALAR layout instead
// of DENSE.
TEST(GatherOp, ConvertsOtherElementTypesAndGivesAnInlineOneByOne) {
  ValueStore store;
  store.values["x"] = raw_tensor<int64_t>(DataType::INT64, 1, 3, {7, 8, 9});
  ASSERT_TRUE(run_core(store, 1, "Gather", {"x"}, {"out"}, {{"indices", ints_attr({2})}}).ok());
  const Tensor& out = store.get("out");
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  EXPECT_EQ(out.layout, TensorLayout::SCALAR);
  expect_elements(out, {9}, "gather int64");
}

// Indices count across the joined inputs: 0 and 1 are the columns of a, 2 to 4 those of b. {4, 0}
// therefore takes b's column 2 and a's column 0, giving rows {4, 0} and {14, 10}. The join has 5
// columns, so index 5 is the first one out of range.
TEST(TakeSlotsOp, PicksColumnsOfAllInputsSideBySide) {
  ValueStore store;
  store.values["a"] = Tensor::from_floats(2, 2, {0, 1, 10, 11});
  store.values["b"] = raw_tensor<int32_t>(DataType::INT32, 2, 3, {2, 3, 4, 12, 13, 14});
  struct Case {
    const char* label;
    std::optional<AttrVal> indices;
    std::string error;
    std::vector<double> result;
    int cols;
  } cases[] = {
      {"second input's column 2 then first input's column 0",
       ints_attr({4, 0}),
       "",
       {4, 0, 14, 10},
       2},
      {"no indices gives the whole join", std::nullopt, "", {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, 5},
      {"an index past the join",
       ints_attr({5}),
       "zyvo.core/TakeSlots: index 5 out of range for 5 columns",
       {},
       0},
  };
  for (const Case& c : cases) {
    Attrs attrs;
    if (c.indices) attrs["indices"] = *c.indices;
    // The store is shared by the cases, so the previous result has to go; otherwise the refused
    // case would find an old "out".
    store.values.erase("out");
    const Status s = run_core(store, 2, "TakeSlots", {"a", "b"}, {"out"}, attrs);
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error) << c.label;
      EXPECT_FALSE(store.has("out")) << c.label;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    EXPECT_EQ(store.get("out").cols, c.cols) << c.label;
    expect_elements(store.get("out"), c.result, c.label);
  }
}

}  // namespace
}  // namespace tensor_ops_copy_test
}  // namespace zyvo::rt::impl
