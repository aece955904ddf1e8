/*
 * Parses composite nodes from text, sends them through the general node conversion and inspects
 * the tree that comes back. Children take the same route as the outer node, so one call builds all
 * levels, and an exception from a child comes out of that call. The caller owns the constant map
 * and has to create it first: inline tensors from every depth are collected in it, while the nodes
 * come back as the result. The map of dense entries stays empty because every tensor here is
 * inline.
 */
#include "runtime/loader/bodies/composite_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/loader/node_conversion.h"
#include "runtime/loader/test_messages.h"
#include "runtime/nodes/composite_node.h"
#include "runtime/ops/operator_node.h"

namespace composite_conversion_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using zyvo::rt::impl::CompositeNode;
using zyvo::rt::impl::ConstantMap;
using zyvo::rt::impl::DenseEntryMap;
using zyvo::rt::impl::OperatorNode;

// Checks order and nesting together: two children, the first of them a composite with a child of
// its own, and aliases that repeat a source name.
TEST(ConvertCompositeTest, KeepsAliasesInFileOrderAndConvertsChildrenRecursively) {
  ConstantMap constants;
  const DenseEntryMap dense_entries;
  const auto node = zyvo::rt::impl::convert_node_impl(parse_text<zyvo::Node>(R"pb(
    name: "outer" inputs { name { value: "a" } } outputs { name: "b" }
    composite {
      input_aliases { from_name: "a" to_name: "x" }
      input_aliases { from_name: "a" to_name: "y" }
      input_aliases { from_name: "" to_name: "" }
      output_aliases { from_name: "z" to_name: "b" }
      nodes {
        name: "inner"
        composite { nodes { name: "deep" domain: "zyvo.core" op: "Identity"
                            attributes { name: "w" tensor { float32_data { values: [1] } } } } }
      }
      nodes { name: "last" domain: "zyvo.core" op: "Identity"
              attributes { name: "w" tensor { float32_data { values: [2] } } } }
    }
  )pb"),
                                                      constants, dense_entries);
  // The pointer cast yields null for another node type, and the assertion after it then ends the
  // test before anything is read. The pointer borrows from node, which has to stay alive.
  const auto* outer = dynamic_cast<const CompositeNode*>(node.get());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->name, "outer");
  EXPECT_THAT(outer->inputs, ElementsAre("a"));
  EXPECT_THAT(outer->outputs, ElementsAre("b"));
  // "a" feeds both "x" and "y", so the aliases have to stay a list of pairs; a map keyed by source
  // name would lose one of them. The pair of empty names is kept as well.
  EXPECT_THAT(outer->input_aliases, ElementsAre(Pair("a", "x"), Pair("a", "y"), Pair("", "")));
  EXPECT_THAT(outer->output_aliases, ElementsAre(Pair("z", "b")));
  // Fatal on purpose, since the children are indexed next.
  ASSERT_EQ(outer->nodes.size(), 2u);
  const auto* inner = dynamic_cast<const CompositeNode*>(outer->nodes[0].get());
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->nodes.size(), 1u);
  EXPECT_EQ(dynamic_cast<const OperatorNode*>(inner->nodes[0].get())->name, "deep");
  EXPECT_EQ(outer->nodes[1]->name, "last");
  // Inline attribute tensors of every child become constants of the one map.
  EXPECT_EQ(constants.count("deep::w"), 1u);
  // The key joins the child's own name and the attribute name. "deep" sits two levels down, yet
  // its key has no trace of "outer" or "inner".
  EXPECT_EQ(constants.count("last::w"), 1u);
}

// The node's own inputs and outputs do not depend on aliases or children: with neither present,
// "p" and "q" are still there.
TEST(ConvertCompositeTest, EmptyCompositeKeepsItsOwnNames) {
  ConstantMap constants;
  const DenseEntryMap dense_entries;
  const auto node = zyvo::rt::impl::convert_node_impl(
      parse_text<zyvo::Node>("name: 'e' inputs { name { value: 'p' } } outputs { name: 'q' } "
                             "composite { }"),
      constants, dense_entries);
  const auto* composite = dynamic_cast<const CompositeNode*>(node.get());
  ASSERT_NE(composite, nullptr);
  EXPECT_TRUE(composite->nodes.empty());
  EXPECT_TRUE(composite->input_aliases.empty());
  EXPECT_THAT(composite->inputs, ElementsAre("p"));
  EXPECT_THAT(composite->outputs, ElementsAre("q"));
}

TEST(ConvertCompositeTest, AChildThatFailsToConvertFailsTheComposite) {
  ConstantMap constants;
  const DenseEntryMap dense_entries;
  try {
    zyvo::rt::impl::convert_node_impl(parse_text<zyvo::Node>(R"pb(
          name: "c"
          composite {
            nodes {
              name: "bad" domain: "zyvo.feature" op: "OneHotEncoder"
              attributes { name: "categories" tensor { type { dtype: STRING shape: [1] }
                                                       string_data { values: ["a"] } } }
              attributes { name: "category_offsets" tensor { type { shape: [0] } } }
            }
          }
        )pb"),
                                      constants, dense_entries);
    // FAIL returns from the test and throws nothing, so the handler below cannot catch it.
    FAIL() << "converted";
  } catch (const std::runtime_error& e) {
    // The message names the child 'bad' and not the composite 'c', so the error points at the node
    // that caused it. It fires because category_offsets has shape [0] although there is one
    // category.
    EXPECT_EQ(std::string(e.what()), "zyvo: node 'bad': category_offsets holds no element");
  }
}

}  // namespace
}  // namespace composite_conversion_test
