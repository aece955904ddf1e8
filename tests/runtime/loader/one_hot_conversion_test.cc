/*
 * Builds OneHotEncode nodes from protobuf text, turns them into OHENode objects and checks how the
 * category table is split into groups. Most tests go through convert, which parses the text and
 * runs the loader's general conversion, then as_ohe, which gives typed access to the result. Bad
 * offsets must throw with an exact message. The last test builds its table in memory and calls
 * convert_one_hot directly, to reach a state that parsed text does not give.
 */
#include "runtime/loader/one_hot_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/loader/test_messages.h"
#include "runtime/nodes/one_hot_node.h"

namespace one_hot_conversion_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using zyvo::rt::impl::ConstantMap;
using zyvo::rt::impl::DenseEntryMap;
using zyvo::rt::impl::GraphNode;
using zyvo::rt::impl::OHENode;

// Protobuf text takes fields in any order, so the tests append inputs, outputs and attributes to
// this prefix. The name is what the expected messages quote as node 'ohe'.
const char kOneHot[] = R"pb(name: "ohe" domain: "zyvo.feature" op: "OneHotEncode" )pb";

// The shape is taken from the list's length, so table and shape agree here. Texts go between
// single quotes unescaped, so a category must not contain a quote or a backslash.
std::string categories(const std::vector<std::string>& texts) {
  std::string text = "attributes { name: 'categories' tensor { type { dtype: STRING shape: [" +
                     std::to_string(texts.size()) + "] } string_data {";
  for (const std::string& t : texts) text += " values: '" + t + "'";
  return text + " } } } ";
}

// Both maps are empty and live only for this call: a tensor_ref in the text finds no constant, and
// whatever a test reads afterwards must be held by the node itself.
std::unique_ptr<GraphNode> convert(const std::string& text) {
  ConstantMap constants;
  const DenseEntryMap dense_entries;
  return zyvo::rt::impl::convert_node_impl(parse_text<zyvo::Node>(kOneHot + text), constants,
                                           dense_entries);
}

// The reference points into the caller's node, which has to stay alive while it is used. For
// another node type the expectation fails and the static empty node is returned, so the test goes
// on without dereferencing null.
const OHENode& as_ohe(const std::unique_ptr<GraphNode>& node) {
  const auto* ohe = dynamic_cast<const OHENode*>(node.get());
  EXPECT_NE(ohe, nullptr);
  static const OHENode kEmpty;
  return ohe ? *ohe : kEmpty;
}

TEST(ConvertOneHotTest, GroupsFromInputsAndOffsets) {
  struct Case {
    std::string what;
    std::string text;
    bool multi_input;
    std::vector<int32_t> counts;
  };
  const std::string five = categories({"a", "b", "c", "d", "e"});
  // Leaves three braces open (attributes, tensor, int64_data), so a case adds its values and then
  // closes with "} } }".
  auto offsets = [](int count) {
    return "attributes { name: 'category_offsets' tensor { type { shape: [" +
           std::to_string(count) + "] } int64_data { ";
  };
  // With one input, neighbouring offsets bound the groups: [0, 3, 5] gives 3 - 0 = 3 and 5 - 3 =
  // 2, while the lone offset [2] bounds none. With several inputs there is one group per input:
  // [1, 4] gives the first 4 - 1 = 3 categories and the others 0. Float offsets 0.9, 2.5 and 5
  // become 0, 2 and 5, hence {2, 3}.
  const Case cases[] = {
      {"one input, no offsets", "inputs { name { value: 'x' } }" + five, false, {5}},
      {"offsets [0, 3, 5]",
       "inputs { name { value: 'x' } }" + five + offsets(3) + "values: [0, 3, 5] } } }",
       false,
       {3, 2}},
      {"two inputs without offsets",
       "inputs { name { value: 'x' } } inputs { name { value: 'y' } }" + five,
       true,
       {5, 0}},
      {"three inputs, two offsets",
       "inputs { name { value: 'x' } } inputs { name { value: 'y' } } inputs { name { value: 'z' } "
       "}" +
           five + offsets(2) + "values: [1, 4] } } }",
       true,
       {3, 0, 0}},
      {"an offsets tensor of one element",
       "inputs { name { value: 'x' } }" + five + offsets(1) + "values: [2] } } }",
       false,
       {}},
      {"float offsets truncate",
       "inputs { name { value: 'x' } }" + five +
           "attributes { name: 'category_offsets' tensor { type { shape: [3] } "
           "float32_data { values: [0.9, 2.5, 5] } } }",
       false,
       {2, 3}},
      {"offsets naming no constant",
       "inputs { name { value: 'x' } }" + five +
           "attributes { name: 'category_offsets' tensor_ref { id: "
           "'nothing' } }",
       false,
       {5}},
  };
  for (const Case& c : cases) {
    const auto node = convert(c.text);
    const OHENode& ohe = as_ohe(node);
    EXPECT_EQ(ohe.multi_input, c.multi_input) << c.what;
    EXPECT_EQ(ohe.category_count, c.counts) << c.what;
    int32_t total = 0;
    for (int32_t count : c.counts) total += count;
    EXPECT_EQ(ohe.total_width, total) << c.what;
    // Fatal, because the loop below indexes category_index by the expected group count.
    ASSERT_EQ(ohe.category_index.size(), c.counts.size()) << c.what;
    for (size_t g = 0; g < c.counts.size(); ++g) {
      // Index size and count agree only because the five categories differ; a repeated one would
      // make the index smaller.
      EXPECT_EQ(ohe.category_index[g].size(), static_cast<size_t>(c.counts[g])) << c.what;
      for (const auto& [text, position] : ohe.category_index[g]) {
        // Positions restart in each group: under [0, 3, 5] the text "d" is entry 3 of the table
        // but must be below 2 within its group.
        EXPECT_LT(position, c.counts[g]) << c.what;
      }
    }
  }
}

TEST(ConvertOneHotTest, ARepeatedCategoryKeepsItsFirstPositionAndCounts) {
  const auto node = convert(
      "inputs { name { value: 'x' } } outputs { name: 'y' } outputs { name: "
      "'y' }" +
      categories({"a", "b", "a"}));
  const OHENode& ohe = as_ohe(node);
  // The second "a" still takes a column, so the width is 3 although the index holds two texts and
  // none maps to position 2.
  EXPECT_EQ(ohe.category_count, std::vector<int32_t>{3});
  EXPECT_EQ(ohe.total_width, 3);
  ASSERT_EQ(ohe.category_index.size(), 1u);
  EXPECT_THAT(ohe.category_index[0], UnorderedElementsAre(Pair("a", 0), Pair("b", 1)));
  EXPECT_THAT(ohe.outputs, ElementsAre("y", "y"));
  EXPECT_EQ(ohe.name, "ohe");
}

TEST(ConvertOneHotTest, TablesAndOffsetsOutsideTheCategoriesFailTheLoad) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  };
  const std::string x = "inputs { name { value: 'x' } }";
  const std::string xy = "inputs { name { value: 'x' } } inputs { name { value: 'y' } }";
  const std::string three = categories({"a", "b", "c"});
  // The element count is the number of commas plus one, so "0, 2, 1" gets shape [3]. The values
  // are written as float64 so that nan and 1e300 can be expressed.
  auto offsets = [](const std::string& values) {
    const size_t count = std::count(values.begin(), values.end(), ',') + 1;
    return "attributes { name: 'category_offsets' tensor { type { shape: [" +
           std::to_string(count) + "] } float64_data { values: [" + values + "] } } }";
  };
  // An offset may equal the table size, as 5 of 5 does in the grouping test, so with three
  // categories 4 is the first one refused. An offsets tensor with no element is an error, unlike
  // an absent attribute, which gives one group over the whole table.
  const Case cases[] = {
      {"decreasing", x + three + offsets("0, 2, 1"),
       "zyvo: node 'ohe': category group 1 ends at 1 before it starts at 2"},
      {"negative", x + three + offsets("-1, 2"),
       "zyvo: node 'ohe': category offset 0 lies outside the 3 categories"},
      {"beyond the table", x + three + offsets("0, 4"),
       "zyvo: node 'ohe': category offset 1 lies outside the 3 categories"},
      {"NaN", x + three + offsets("nan, 2"),
       "zyvo: node 'ohe': category offset 0 lies outside the 3 categories"},
      {"huge", x + three + offsets("0, 1e300"),
       "zyvo: node 'ohe': category offset 1 lies outside the 3 categories"},
      {"later group of several inputs", xy + three + offsets("2, 1"),
       "zyvo: node 'ohe': category group 0 ends at 1 before it starts at 2"},
      {"empty offsets on one input",
       x + three + "attributes { name: 'category_offsets' tensor { type { shape: [0] } } }",
       "zyvo: node 'ohe': category_offsets holds no element"},
  };
  for (const Case& c : cases) {
    try {
      convert(c.text);
      // Non-fatal, so the remaining cases still run after one that converts.
      ADD_FAILURE() << c.what << ": converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
}

TEST(ConvertOneHotTest, ATableWithFewerStringsThanItsShapeFailsTheLoad) {
  // The file's own tensors are padded to their shape; a table built some other way is not.
  zyvo::rt::Tensor table;
  table.dtype = zyvo::rt::DataType::STRING;
  // The shape promises 1 x 4 = 4 categories while only two strings are stored below.
  table.rows = 1;
  table.cols = 4;
  table.extras = std::make_unique<zyvo::rt::Tensor::Extras>();
  table.extras->strings = {"a", "b"};
  ConstantMap constants;
  constants["table"] = std::make_shared<const zyvo::rt::Tensor>(std::move(table));
  zyvo::rt::impl::AttrMap attrs;
  attrs["categories"].kind = zyvo::rt::impl::AttrKind::TENSOR_REF;
  attrs["categories"].tensor_ref = "table";
  try {
    // The parsed node carries no attributes; the categories come from attrs, whose reference is
    // looked up in constants under "table".
    zyvo::rt::impl::convert_one_hot(parse_text<zyvo::Node>(kOneHot), attrs, constants);
    FAIL() << "converted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: node 'ohe': categories hold 2 strings for 4 categories");
  }
}

}  // namespace
}  // namespace one_hot_conversion_test
