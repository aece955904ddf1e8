// Reshape and Split run through the registry in a one-node graph.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace tensor_ops_shape_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Runs Reshape and Split over small tensors and checks the resulting shapes, elements and
// refusals. Most inputs are filled with running numbers, so a misplaced element shows in its
// value; this helper builds the matching expected list for a result that keeps the first elements.
// Each table case fills a new ValueStore, passes the shape or section list as an attribute and
// reads the outputs by name. The refusal tests use constant data, since they compare just the
// message and check that no output was written.
std::vector<double> iota(int count) {
  std::vector<double> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), 0.0);
  return v;
}

// An inferred dimension is 24 divided by the other one, rounded down: {-1, 5} gives 4 rows and
// leaves out the last four elements. With one entry the rows come from the run and the entry is
// the column count, so {-1} with n = 4 gives [4, 6]. An empty list gives [n, 1]. With two or more
// entries n plays no part.
TEST(ReshapeOp, ResolvesTheNewShapeOverTheInputsElements) {
  struct Case {
    const char* label;
    std::vector<int64_t> new_shape;
    int n;
    int rows, cols;  // expected shape; elements are the first rows * cols of 0 .. 23
  } cases[] = {
      {"infer rows", {-1, 8}, 4, 3, 8},
      {"infer columns", {3, -1}, 4, 3, 8},
      {"one entry takes the run's rows", {-1}, 4, 4, 6},
      {"no entries give one column", {}, 24, 24, 1},
      {"entries after the second are ignored", {2, 3, 4}, 4, 2, 3},
      {"an inexact inference shows the first elements", {-1, 5}, 4, 4, 5},
      {"zero rows", {0, 7}, 4, 0, 7},
  };
  for (const Case& c : cases) {
    ValueStore store;
    std::vector<float> values(24);
    std::iota(values.begin(), values.end(), 0.0f);
    store.values["x"] = Tensor::from_floats(4, 6, values);
    ASSERT_TRUE(
        run_core(store, c.n, "Reshape", {"x"}, {"out"}, {{"new_shape", ints_attr(c.new_shape)}})
            .ok())
        << c.label;
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.rows, c.rows) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    expect_elements(out, iota(c.rows * c.cols), c.label);
  }
}

// A shape may need fewer elements than the input has, but not more. Inference beside 0 is refused
// because it would divide by zero. {-1, -3} infers 24 / -3 = -8, and -8 * -3 is 24 again, so the
// element count alone would let it pass; the sign needs its own check. 4294967294 becomes -2 in 32
// bits and is then the column count beside the run's 4 rows.
TEST(ReshapeOp, RefusesShapesThatDoNotFitTheInput) {
  struct Case {
    std::vector<int64_t> new_shape;
    int n;
    std::string message;
  } cases[] = {
      {{-1, 0}, 4, "zyvo.core/Reshape: cannot infer a dimension beside 0"},
      {{0, -1}, 4, "zyvo.core/Reshape: cannot infer a dimension beside 0"},
      {{-1}, 0, "zyvo.core/Reshape: cannot infer a dimension beside 0 rows"},
      {{-1, -1}, 4, "zyvo.core/Reshape: new_shape may infer only one dimension (-1)"},
      {{5, 5}, 4, "zyvo.core/Reshape: new shape [5, 5] needs 25 elements, input has 24"},
      {{}, 30, "zyvo.core/Reshape: new shape [30, 1] needs 30 elements, input has 24"},
      {{-2, 3}, 4, "zyvo.core/Reshape: new shape [-2, 3] is negative"},
      {{-1, -3}, 4, "zyvo.core/Reshape: new shape [-8, -3] is negative"},
      {{4294967294}, 4, "zyvo.core/Reshape: new shape [4, -2] is negative"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(4, 6, std::vector<float>(24, 1.0f));
    const Status s =
        run_core(store, c.n, "Reshape", {"x"}, {"out"}, {{"new_shape", ints_attr(c.new_shape)}});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.message;
    EXPECT_FALSE(store.has("out")) << c.message;
  }
}

TEST(ReshapeOp, OneByOneIsInlineAndNoShapeCopiesKeepingTheType) {
  ValueStore store;
  store.values["f"] = Tensor::from_floats(2, 2, {7, 8, 9, 10});
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {3, 4});
  // [1, 1] keeps just the first of four elements, 7, and stores it inline.
  ASSERT_TRUE(
      run_core(store, 2, "Reshape", {"f"}, {"one"}, {{"new_shape", ints_attr({1, 1})}}).ok());
  EXPECT_EQ(store.get("one").layout, TensorLayout::SCALAR);
  expect_elements(store.get("one"), {7}, "1x1");

  ASSERT_TRUE(run_core(store, 2, "Reshape", {"i"}, {"copy"}).ok());
  // An INT attribute is not a shape list, so this run acts like the one without the attribute: a
  // copy that stays INT64.
  ASSERT_TRUE(run_core(store, 2, "Reshape", {"i"}, {"kind"}, {{"new_shape", int_attr(2)}}).ok());
  for (const char* name : {"copy", "kind"}) {
    EXPECT_EQ(store.get(name).dtype, DataType::INT64) << name;
    expect_elements(store.get(name), {3, 4}, name);
  }

  // With a usable shape the elements are converted to FLOAT32, even though the input holds just as
  // many.
  ASSERT_TRUE(
      run_core(store, 2, "Reshape", {"i"}, {"flat"}, {{"new_shape", ints_attr({1, 2})}}).ok());
  EXPECT_EQ(store.get("flat").dtype, DataType::FLOAT32);
  expect_elements(store.get("flat"), {3, 4}, "int64 elements read as numbers");
}

TEST(SplitOp, CutsConsecutiveColumnBlocks) {
  // x = [2, 5] {0 1 2 3 4 / 10 11 12 13 14}
  struct Block {
    std::string name;
    // An empty list is different from nullopt: the block was written, with two rows and no
    // columns.
    std::optional<std::vector<double>> elements;  // nullopt: not written
  };
  // Sections are column counts taken from the left, so {2, 3} gives columns 0-1 and 2-4. Columns
  // past the last section are dropped: {1, 0, 2} leaves out 3 and 4. Sections without an output
  // name are not counted, which lets {3, 3} pass with one name although it adds up to 6. When the
  // first output reuses the name x, b must still be cut from the original columns. Without
  // sections the first name gets the copy and the second stays unwritten.
  struct Case {
    const char* label;
    std::optional<AttrVal> sections;
    std::vector<std::string> outputs;
    std::vector<Block> blocks;
  } cases[] = {
      {"two blocks",
       ints_attr({2, 3}),
       {"a", "b"},
       {{"a", {{0, 1, 10, 11}}}, {"b", {{2, 3, 4, 12, 13, 14}}}}},
      {"fewer names than sections", ints_attr({2, 3}), {"a"}, {{"a", {{0, 1, 10, 11}}}}},
      {"fewer sections than names",
       ints_attr({2}),
       {"a", "b"},
       {{"a", {{0, 1, 10, 11}}}, {"b", std::nullopt}}},
      {"empty blocks and dropped columns",
       ints_attr({1, 0, 2}),
       {"a", "b", "c"},
       {{"a", {{0, 10}}}, {"b", {{}}}, {"c", {{1, 2, 11, 12}}}}},
      {"unused sections are not checked",
       ints_attr({3, 3}),
       {"a"},
       {{"a", {{0, 1, 2, 10, 11, 12}}}}},
      {"an output may reuse the input's name",
       ints_attr({2, 3}),
       {"x", "b"},
       {{"x", {{0, 1, 10, 11}}}, {"b", {{2, 3, 4, 12, 13, 14}}}}},
      {"no sections copy the input",
       std::nullopt,
       {"a", "b"},
       {{"a", {{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}}}, {"b", std::nullopt}}},
      {"empty sections copy the input",
       ints_attr({}),
       {"a"},
       {{"a", {{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}}}}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(2, 5, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14});
    Attrs attrs;
    if (c.sections) attrs["sections"] = *c.sections;
    ASSERT_TRUE(run_core(store, 2, "Split", {"x"}, c.outputs, attrs).ok()) << c.label;
    for (const Block& b : c.blocks) {
      if (!b.elements) {
        EXPECT_FALSE(store.has(b.name)) << c.label << " " << b.name;
        continue;
      }
      // get is called on this name next, so a missing block has to end the test first.
      ASSERT_TRUE(store.has(b.name)) << c.label << " " << b.name;
      EXPECT_EQ(store.get(b.name).rows, 2) << c.label << " " << b.name;
      expect_elements(store.get(b.name), *b.elements, std::string(c.label) + " " + b.name);
    }
  }
}

// Both output names are used here, so both sections are checked, and {3, 3} is refused. Entries
// are narrowed to 32 bits, which turns 4294967295 into -1.
TEST(SplitOp, RefusesSectionsAndRowsOutsideTheInput) {
  struct Case {
    std::vector<int64_t> sections;
    int n;
    std::string message;
  } cases[] = {
      {{-1, 2}, 2, "zyvo.core/Split: section 0 is negative (-1)"},
      {{2, 4294967295}, 2, "zyvo.core/Split: section 1 is negative (-1)"},
      {{3, 3}, 2, "zyvo.core/Split: sections need 6 columns, input has 5"},
      {{2, 3}, 3, "zyvo.core/Split: input 'x' has 2 rows, expected 3"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = Tensor::from_floats(2, 5, std::vector<float>(10, 1.0f));
    const Status s =
        run_core(store, c.n, "Split", {"x"}, {"a", "b"}, {{"sections", ints_attr(c.sections)}});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.message;
    // In the second case section 0 fits and section 1 does not; a must be absent all the same, so
    // the checks have to come before the first block is written.
    EXPECT_FALSE(store.has("a")) << c.message;
    EXPECT_FALSE(store.has("b")) << c.message;
  }
}

}  // namespace
}  // namespace tensor_ops_shape_test
}  // namespace zyvo::rt::impl
