/*
 * Checks one-hot encoding of text and of numeric positions into float columns. A helper builds a
 * node from lists of categories, and the tests run it over a value store and read the outputs
 * back. Each group of categories takes its value from its own column of a single input, or from
 * column 0 of its own input when there are several. The groups are joined side by side in one
 * output or written to an output each. Further tests cover memory use, reuse of a node after
 * larger calls, result shapes and the errors thrown for unsuitable sources.
 */
#include "runtime/nodes/one_hot_node.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/core/thread_scratch.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/value_store.h"
#include "support/tensor_builders.h"

namespace one_hot_node_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::string_tensor;

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::impl::kKeptScratchBytes;
using zyvo::rt::impl::OHENode;
using zyvo::rt::impl::ValueStore;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Groups of the given categories, positions in order.
std::unique_ptr<OHENode> encoder(std::vector<std::vector<std::string>> groups,
                                 std::vector<std::string> inputs,
                                 std::vector<std::string> outputs) {
  // Index, counts and total width describe the same groups and have to agree, so the three are
  // filled together in the loop below.
  auto node = std::make_unique<OHENode>();
  node->name = "ohe";
  node->inputs = std::move(inputs);
  node->outputs = std::move(outputs);
  // Decides where a group reads: with one input, group g takes column g; with several, it takes
  // column 0 of input g.
  node->multi_input = node->inputs.size() > 1;
  for (const auto& group : groups) {
    node->category_index.emplace_back();
    for (size_t p = 0; p < group.size(); ++p) {
      // The position is the column within the group. A repeated category would keep its first
      // position, yet group.size() would still count it.
      node->category_index.back().emplace(group[p], static_cast<int32_t>(p));
    }
    node->category_count.push_back(static_cast<int32_t>(group.size()));
    node->total_width += static_cast<int32_t>(group.size());
  }
  return node;
}

// Joined, the first group fills columns 0 to 2 and the second columns 3 and 4, so "m" sets column
// 4.
const std::vector<std::vector<std::string>> kThreeAndTwo = {{"red", "green", "blue"}, {"s", "m"}};

TEST(OHENodeTest, TextGroupsIntoOneOrSeveralOutputs) {
  ValueStore store;
  // Cells run row by row, one column per group: row 0 is red and m, row 1 blue and xl, row 2
  // purple and s.
  store.values["x"] = string_tensor(3, 2, {"red", "m", "blue", "xl", "purple", "s"});
  const auto joined = encoder(kThreeAndTwo, {"x"}, {"all"});
  ASSERT_TRUE(joined->execute(store, 3).ok());
  const Tensor& all = store.values.at("all");
  EXPECT_EQ(all.rows, 3);
  EXPECT_EQ(all.cols, 5);
  // An unknown text leaves its group zero; the other group of the row is still encoded.
  EXPECT_EQ(elements_of<float>(all), (std::vector<float>{1, 0, 0, 0, 1,  //
                                                         0, 0, 1, 0, 0,  //
                                                         0, 0, 0, 1, 0}));
  // The same source and groups, now with an output each, so every matrix is only as wide as its
  // group: 3 and 2 columns.
  const auto split = encoder(kThreeAndTwo, {"x"}, {"colour", "size"});
  ASSERT_TRUE(split->execute(store, 3).ok());
  EXPECT_EQ(elements_of<float>(store.values.at("colour")),
            (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(store.values.at("size").cols, 2);
  EXPECT_EQ(elements_of<float>(store.values.at("size")), (std::vector<float>{0, 1, 0, 0, 1, 0}));
}

TEST(OHENodeTest, MoreGroupsThanOutputsWritesTheFirstGroups) {
  ValueStore store;
  store.values["x"] = string_tensor(1, 3, {"a", "c", "e"});
  // Two outputs for three groups: the third group's "e" is a known category but has nowhere to go.
  const auto node = encoder({{"a", "b"}, {"c"}, {"d", "e"}}, {"x"}, {"first", "second"});
  ASSERT_TRUE(node->execute(store, 1).ok());
  EXPECT_EQ(elements_of<float>(store.values.at("first")), (std::vector<float>{1, 0}));
  EXPECT_EQ(elements_of<float>(store.values.at("second")), (std::vector<float>{1}));
  EXPECT_EQ(store.values.at("second").layout, TensorLayout::SCALAR);
  // The source x and the two outputs, with nothing stored for the third group.
  EXPECT_EQ(store.values.size(), 3u);
}

TEST(OHENodeTest, MultipleInputsReadColumnZeroOfEach) {
  ValueStore store;
  store.values["a"] = string_tensor(2, 2, {"green", "ignored", "red", "ignored"});
  store.values["b"] = string_tensor(2, 1, {"s", "m"});
  // Two inputs switch the node to one input per group, so the second column of a is not read. Row
  // 0 is green and s, giving 0 1 0 and 1 0.
  const auto node = encoder(kThreeAndTwo, {"a", "b"}, {"out"});
  ASSERT_TRUE(node->execute(store, 2).ok());
  EXPECT_EQ(elements_of<float>(store.values.at("out")),
            (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 0, 0, 1}));
}

TEST(OHENodeTest, NumericPositionsNeedNoUndefinedConversion) {
  // A number is itself the position, cut toward zero: 2.7 gives 2 and -0.5 gives 0. Converting
  // NaN, an infinity or 1e10 to a 32-bit integer is undefined in C++, so the range has to be
  // settled on the float first. These, like 3 and -1, set no column.
  const std::vector<float> values = {2, 2.7f, -0.5f, 0, 1, 3, -1, kNaN, kInf, -kInf, 1e10f, -1e10f};
  const std::vector<std::vector<float>> expected = {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0},
                                                    {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                                                    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const int n = static_cast<int>(values.size());
  ValueStore store;
  store.values["x"] = Tensor::from_floats(n, 1, values);
  const auto node = encoder({{"p", "q", "r"}}, {"x"}, {"out"});
  ASSERT_TRUE(node->execute(store, n).ok());
  const Tensor& out = store.values.at("out");
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out.get(r, c), expected[r][c]) << "value " << values[r] << " column " << c;
    }
  }
}

// A value in (-1, 0) truncates to position 0, which a group of no categories does not have: it
// sets nothing, neither in that group nor in the group beside it.
TEST(OHENodeTest, AGroupOfNoCategoriesNeverSetsAColumn) {
  ValueStore store;
  // Row 0 pairs -0.5 for the empty group with 1 for the other, giving 0 1. Row 1 pairs 0 with
  // -0.5, and the second value sets position 0, giving 1 0.
  store.values["x"] = Tensor::from_floats(2, 2, {-0.5f, 1, 0, -0.5f});
  const auto node = encoder({{}, {"p", "q"}}, {"x"}, {"out"});
  ASSERT_TRUE(node->execute(store, 2).ok());
  EXPECT_EQ(elements_of<float>(store.values.at("out")), (std::vector<float>{0, 1, 1, 0}));
}

// A run holds what the node declares per row, its indicator columns once: each output is
// written where it is answered, never built in scratch and copied, whether the groups go to one
// output or to one each.
TEST(OHENodeTest, ARunHoldsTheIndicatorColumnsOnce) {
  // With 300 + 200 categories a row takes 500 floats, which is 2000 bytes for 4-byte floats, so
  // 4000 rows come to 8,000,000 bytes.
  constexpr int kRows = 4000;
  std::vector<std::vector<std::string>> groups(2);
  for (int k = 0; k < 300; ++k) groups[0].push_back("a" + std::to_string(k));
  for (int k = 0; k < 200; ++k) groups[1].push_back("b" + std::to_string(k));
  std::vector<std::string> cells;
  for (int r = 0; r < kRows; ++r) {
    cells.push_back("a" + std::to_string(r % 300));
    cells.push_back("b" + std::to_string(r % 200));
  }
  const std::vector<std::vector<std::string>> outputs = {{"all"}, {"first", "second"}};
  for (const auto& names : outputs) {
    const auto node = encoder(groups, {"x"}, names);
    ValueStore store;
    store.values["x"] = string_tensor(kRows, 2, cells);
    // Opened after the input is stored and before the run, with a new one for each arrangement of
    // outputs, so one run's peak cannot hide another's.
    zyvo::rt::impl::PredictionMemory memory(zyvo::rt::TensorMap{});
    ASSERT_TRUE(node->execute(store, kRows).ok());
    EXPECT_EQ(node->fixed_row_bytes({}), 500u * sizeof(float));
    // An exact match, not a bound: a second copy of the columns would raise the peak above the
    // declared amount.
    EXPECT_EQ(memory.account().peak(), kRows * node->fixed_row_bytes({}))
        << names.size() << " outputs";
    // Row 3999 holds b199, since 3999 % 200 = 199. That is column 300 + 199 = 499 when joined and
    // column 199 in its own output.
    EXPECT_EQ(store.values.at(names.back()).get(kRows - 1, names.size() == 1 ? 499 : 199), 1.0);
  }
}

TEST(OHENodeTest, ALargerCallLeavesNoStaleOnes) {
  const auto node = encoder({{"p", "q", "r"}}, {"x"}, {"out"});
  ValueStore large;
  // Sets a one in each of four rows, so a buffer reused without clearing would show ones in the
  // smaller call.
  large.values["x"] = Tensor::from_floats(4, 1, {0, 1, 2, 1});
  ASSERT_TRUE(node->execute(large, 4).ok());
  ValueStore small;
  // Neither NaN nor 5 is a position in a group of three, so the 2 x 3 result must be all zeros.
  small.values["x"] = Tensor::from_floats(2, 1, {kNaN, 5});
  ASSERT_TRUE(node->execute(small, 2).ok());
  EXPECT_EQ(elements_of<float>(small.values.at("out")), std::vector<float>(6, 0.0f));
  // Beyond the kept scratch size, a call still encodes correctly and the next one is clean.
  const int big = static_cast<int>(kKeptScratchBytes / sizeof(float) / 3) + 5;
  ValueStore huge;
  // Every row sets column 2. The row count is chosen so that three floats a row go past the kept
  // size, as the five extra rows outweigh what the division rounds off.
  huge.values["x"] = Tensor::from_floats(big, 1, std::vector<float>(big, 2.0f));
  ASSERT_TRUE(node->execute(huge, big).ok());
  EXPECT_EQ(huge.values.at("out").get(big - 1, 2), 1.0);
  // The small store still holds the result of its first run, which this call replaces.
  ASSERT_TRUE(node->execute(small, 2).ok());
  EXPECT_EQ(elements_of<float>(small.values.at("out")), std::vector<float>(6, 0.0f));
}

TEST(OHENodeTest, ShapesOfTheResult) {
  struct Case {
    std::vector<std::vector<std::string>> groups;
    int n;
    TensorLayout layout;
    int cols;
  };
  // One row and one column give the inline layout. The other cases have no cells, either for lack
  // of rows or because there are no categories, yet rows and columns are still reported.
  const Case cases[] = {
      {{{"only"}}, 1, TensorLayout::SCALAR, 1},
      {kThreeAndTwo, 0, TensorLayout::DENSE, 5},
      {{}, 2, TensorLayout::DENSE, 0},
      {{{}}, 2, TensorLayout::DENSE, 0},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // Two columns are supplied even where there are fewer groups; a source wider than needed is
    // accepted.
    store.values["x"] = string_tensor(c.n, 2, std::vector<std::string>(c.n * 2, "only"));
    const auto node = encoder(c.groups, {"x"}, {"out"});
    ASSERT_TRUE(node->execute(store, c.n).ok());
    const Tensor& out = store.values.at("out");
    EXPECT_EQ(out.layout, c.layout);
    EXPECT_EQ(out.rows, c.n);
    EXPECT_EQ(out.cols, c.cols);
    if (c.n * c.cols == 0) {
      EXPECT_EQ(out.store.data, nullptr);
    }
  }
}

// One row of groups of one category each, a group an output: every result is its own 1 x 1
// cell.
TEST(OHENodeTest, OneRowOfOneCategoryGroupsGivesOneCellEach) {
  ValueStore store;
  store.values["x"] = string_tensor(1, 3, {"a", "z", "c"});
  const auto node = encoder({{"a"}, {"b"}, {"c"}}, {"x"}, {"p", "q", "r"});
  ASSERT_TRUE(node->execute(store, 1).ok());
  // The unknown "z" gives q a cell holding 0 rather than no output.
  const std::vector<std::pair<std::string, float>> expected = {{"p", 1}, {"q", 0}, {"r", 1}};
  for (const auto& [name, value] : expected) {
    const Tensor& out = store.values.at(name);
    EXPECT_EQ(out.layout, TensorLayout::SCALAR) << name;
    EXPECT_EQ(out.get(0, 0), value) << name;
  }
}

TEST(OHENodeTest, NoOutputsReadsNothing) {
  ValueStore store;
  // The input name is not in the store, so success shows that it was not looked up.
  EXPECT_TRUE(encoder(kThreeAndTwo, {"absent"}, {})->execute(store, 3).ok());
  EXPECT_TRUE(store.values.empty());
}

TEST(OHENodeTest, SourcesThatCannotFeedTheGroupsFailTheRun) {
  struct Case {
    std::string what;
    std::vector<std::string> inputs;
    int n;
    std::string error;
  };
  // With one input, group 1 needs column 1, which narrow lacks. The 2 x 2 short_text should hold 4
  // strings and has 3, so its shape cannot be relied on when reading cells. For x with numbers,
  // the text in x sets the mode and the second input then has to be text too.
  const Case cases[] = {
      {"too few rows", {"x"}, 3, "zyvo: one-hot node 'ohe': input 'x' has 2 rows, needs 3"},
      {"too narrow for group 1",
       {"narrow"},
       2,
       "zyvo: one-hot node 'ohe': input 'narrow' has 1 columns, needs column 1"},
      {"fewer strings than the shape",
       {"short_text"},
       2,
       "zyvo: one-hot node 'ohe': input 'short_text' holds 3 strings for 2 x 2"},
      {"numbers where text mode needs text",
       {"x", "numbers"},
       2,
       "zyvo: one-hot node 'ohe': input 'numbers' holds no text"},
      {"numbers too few rows",
       {"numbers"},
       5,
       "zyvo: one-hot node 'ohe': input 'numbers' has 2 rows, needs 5"},
      {"missing input", {"absent"}, 2, "zyvo: graph value 'absent' not found"},
      {"no input", {}, 2, "zyvo: one-hot node 'ohe' has no input"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    store.values["x"] = string_tensor(2, 2, {"red", "s", "blue", "m"});
    store.values["narrow"] = string_tensor(2, 1, {"red", "blue"});
    store.values["short_text"] = string_tensor(2, 2, {"red", "s", "blue"});
    store.values["numbers"] = Tensor::from_floats(2, 2, {0, 1, 2, 0});
    const auto node = encoder(kThreeAndTwo, c.inputs, {"out"});
    try {
      // Reaching the next line means that no error was thrown, which is itself a failure of the
      // case.
      static_cast<void>(node->execute(store, c.n));
      ADD_FAILURE() << c.what << ": ran";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
}

TEST(OHENodeTest, OneInputPerGroupIsNeeded) {
  // Graph construction may replace a node's inputs after conversion; a node left with fewer
  // inputs than groups must not read past them.
  auto node = encoder({{"a"}, {"b"}, {"c"}}, {"x", "y"}, {"out"});
  // Both inputs are valid for their own groups, so the missing third input is the one thing left
  // to report.
  ValueStore store;
  store.values["x"] = string_tensor(1, 1, {"a"});
  store.values["y"] = string_tensor(1, 1, {"b"});
  try {
    static_cast<void>(node->execute(store, 1));
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "zyvo: one-hot node 'ohe' has 2 inputs for 3 groups");
  }
}

TEST(OHENodeTest, MoreThanTwoToTheThirtyOneElementsFailTheRun) {
  auto node = encoder({{"a"}}, {"x"}, {"out"});
  // The widths are set by hand, which avoids building 70000 category names. Count and total width
  // are kept equal, as for any single group.
  node->category_count = {70000};
  node->total_width = 70000;
  node->category_index = {{}};
  ValueStore store;
  // The source has no rows although 40000 are asked for. The size error is still the one expected,
  // so the element count is checked before the rows of the source.
  store.values["x"] = string_tensor(0, 1, {});
  try {
    static_cast<void>(node->execute(store, 40000));  // 2.8e9 elements
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: one-hot node 'ohe': 40000 rows of 70000 columns exceed 2147483647 elements");
  }
}

}  // namespace
}  // namespace one_hot_node_test
