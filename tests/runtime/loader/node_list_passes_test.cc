/*
 * Checks two passes over a converted node list: one replaces composite nodes by their children,
 * renaming the children's values through the composite's aliases, and the other turns the feature
 * names of TakeSlots nodes into indices. Each test writes a model as protobuf text, converts its
 * nodes with the helpers below, runs one pass and reads the names or attributes left on the nodes.
 * Flattening returns a new list, while name resolution changes the given list in place.
 */
#include "runtime/loader/node_list_passes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/expr/expr.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/loader/test_messages.h"
#include "runtime/nodes/composite_node.h"
#include "runtime/ops/operator_node.h"

namespace node_list_passes_test {
namespace {

using ::testing::ElementsAre;
using zyvo::rt::impl::AttrKind;
using zyvo::rt::impl::CompositeNode;
using zyvo::rt::impl::ConstantMap;
using zyvo::rt::impl::DenseEntryMap;
using zyvo::rt::impl::NodeList;
using zyvo::rt::impl::OperatorNode;
using zyvo::rt::impl::SchemaFeature;

// The nodes of a model text, converted as graph construction does.
NodeList convert_all(const std::string& text, ConstantMap& constants) {
  const auto model = parse_text<zyvo::ZYVOModel>(text);
  // No dense entries are supplied; the nodes share the caller's constant map and keep the order of
  // the model text.
  const DenseEntryMap dense_entries;
  NodeList nodes;
  for (const zyvo::Node& node : model.nodes()) {
    nodes.push_back(zyvo::rt::impl::convert_node_impl(node, constants, dense_entries));
  }
  return nodes;
}

// For tests that look at nothing but the nodes: the constant map is dropped on return.
NodeList flatten(const std::string& text) {
  ConstantMap constants;
  return zyvo::rt::impl::flatten_composites(convert_all(text, constants));
}

// Builds a model with one composite "box" around one child. Every character of the two name
// strings is a separate value name, so "zx" gives the child the inputs z and x. The input "o" of
// the box itself is in no alias, so it must not show up in any expected list.
std::string composite_of(const std::string& aliases, const std::string& child_inputs,
                         const std::string& child_outputs) {
  std::string child = "nodes { name: 'child' domain: 'zyvo.core' op: 'Identity'";
  for (char c : child_inputs) child += std::string(" inputs { name { value: '") + c + "' } }";
  for (char c : child_outputs) child += std::string(" outputs { name: '") + c + "' }";
  // The three closing braces end the child, the composite and the box, in that order.
  return "nodes { name: 'box' inputs { name { value: 'o' } } composite { " + aliases + child +
         " } } }";
}

TEST(FlattenCompositesTest, ChildNamesGoThroughTheAliases) {
  struct Case {
    std::string what;
    std::string aliases;
    std::string child_inputs;
    std::string child_outputs;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  // Input aliases run from outer to inner name, output aliases from inner to outer. In the first
  // case x becomes a and y becomes b. One mapping serves both sides of the child: in the second
  // case the output alias x to c replaces x to a, so even the child's input reads c. In the last
  // case x to x is skipped, so the earlier x to a still holds for input and output.
  const Case cases[] = {
      {"input and output alias",
       "input_aliases { from_name: 'a' to_name: 'x' } output_aliases { from_name: 'y' to_name: 'b' "
       "}",
       "x",
       "y",
       {"a"},
       {"b"}},
      {"an output alias wins for the same inner name",
       "input_aliases { from_name: 'a' to_name: 'x' } output_aliases { from_name: 'x' to_name: 'c' "
       "}",
       "x",
       "x",
       {"c"},
       {"c"}},
      {"the later input alias wins",
       "input_aliases { from_name: 'a' to_name: 'x' } input_aliases { from_name: 'b' to_name: 'x' "
       "}",
       "x",
       "q",
       {"b"},
       {"q"}},
      {"names no alias mentions stay",
       "input_aliases { from_name: 'a' to_name: 'x' }",
       "zx",
       "w",
       {"z", "a"},
       {"w"}},
      {"equal names add nothing",
       "input_aliases { from_name: 'a' to_name: 'x' } output_aliases { from_name: 'x' to_name: 'x' "
       "}",
       "x",
       "x",
       {"a"},
       {"a"}},
  };
  for (const Case& c : cases) {
    const NodeList nodes = flatten(composite_of(c.aliases, c.child_inputs, c.child_outputs));
    // The box itself is gone and its one child stands in its place.
    ASSERT_EQ(nodes.size(), 1u) << c.what;
    EXPECT_EQ(nodes[0]->name, "child") << c.what;
    EXPECT_EQ(nodes[0]->inputs, c.inputs) << c.what;
    EXPECT_EQ(nodes[0]->outputs, c.outputs) << c.what;
  }
}

// One call removes one level. "outer" gives way to "inner", which stays a composite, and "empty"
// leaves nothing behind, so three top-level nodes become two.
TEST(FlattenCompositesTest, OneLevelDeepAndEmptyCompositesDisappear) {
  const NodeList nodes = flatten(R"pb(
    nodes { name: "before" domain: "zyvo.core" op: "Identity" }
    nodes { name: "empty" composite { } }
    nodes {
      name: "outer"
      composite {
        input_aliases { from_name: "a" to_name: "x" }
        nodes {
          name: "inner" inputs { name { value: "x" } }
          composite {
            input_aliases { from_name: "x" to_name: "p" }
            nodes { name: "deep" domain: "zyvo.core" op: "Identity" inputs { name { value: "x" } } }
          }
        }
      }
    }
  )pb");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->name, "before");
  const auto* inner = dynamic_cast<const CompositeNode*>(nodes[1].get());
  ASSERT_NE(inner, nullptr);
  EXPECT_THAT(inner->inputs, ElementsAre("a"));
  // The outer side of its aliases follows its input names; its children are left as they are.
  EXPECT_EQ(inner->input_aliases.front().first, "a");
  // The alias x to p becomes a to p: its inner side belongs to the scope of "deep" and does not
  // change.
  EXPECT_EQ(inner->input_aliases.front().second, "p");
  EXPECT_THAT(inner->nodes[0]->inputs, ElementsAre("x"));
}

TEST(FlattenCompositesTest, ExpressionAndPredicateColumnsAreRenamedTensorReferencesStay) {
  // The aliases map x to outer_x and t to outer_t, and "other" has no alias. The value x is used
  // as an expression column, a predicate column, a tensor id and a plain string, to show which of
  // these uses are renamed.
  ConstantMap constants;
  NodeList nodes = zyvo::rt::impl::flatten_composites(convert_all(R"pb(
    nodes {
      name: "box"
      composite {
        input_aliases { from_name: "outer_x" to_name: "x" }
        output_aliases { from_name: "t" to_name: "outer_t" }
        nodes {
          name: "derive" domain: "zyvo.core" op: "Derive"
          attributes { name: "expr" expr { apply { function: "add"
            arguments { ref { value: "x" } } arguments { ref { value: "t" } }
            arguments { ref { value: "other" } } } } }
          attributes { name: "when" predicate { compound { op: AND
            predicates { simple { column { value: "x" } op: EQUAL value { int_value: 1 } } }
            predicates { simple_set { column { value: "t" } op: IN values { int_value: 2 } } } } } }
          attributes { name: "table" tensor_ref { id: "x" } }
          attributes { name: "label" s: "x" }
        }
      }
    }
  )pb",
                                                                  constants));
  ASSERT_EQ(nodes.size(), 1u);
  const auto* op = dynamic_cast<const OperatorNode*>(nodes[0].get());
  ASSERT_NE(op, nullptr);
  const auto& expression = op->attrs.at("expr");
  ASSERT_EQ(expression.kind, AttrKind::EXPR);
  // std::get throws if the variant holds another alternative, so the kind of expression or
  // predicate node is checked along with its columns.
  const auto& apply = std::get<zyvo::rt::impl::ExprApply>(expression.expr->node);
  std::vector<std::string> columns;
  for (const auto& arg : apply.args) {
    columns.push_back(std::get<zyvo::rt::impl::ExprColumn>(arg->node).name);
  }
  EXPECT_THAT(columns, ElementsAre("outer_x", "outer_t", "other"));
  const auto& compound = std::get<zyvo::rt::impl::PredCompound>(op->attrs.at("when").pred->node);
  ASSERT_EQ(compound.children.size(), 2u);
  EXPECT_EQ(std::get<zyvo::rt::impl::PredSimple>(compound.children[0]->node).column, "outer_x");
  EXPECT_EQ(std::get<zyvo::rt::impl::PredSet>(compound.children[1]->node).column, "outer_t");
  // A tensor_ref holds the id of a tensor entry, not a column, so an equal spelling must not
  // rename it. The same goes for the string attribute below.
  EXPECT_EQ(op->attrs.at("table").tensor_ref, "x");
  EXPECT_EQ(op->attrs.at("label").s, "x");
}

// Two features whose index equals their position: a is 0 and b is 1.
std::vector<SchemaFeature> features_ab() {
  SchemaFeature a;
  a.name = "a";
  a.index = 0;
  SchemaFeature b;
  b.name = "b";
  b.index = 1;
  return {a, b};
}

TEST(ResolveTakeSlotsNamesTest, NamesBecomeIndices) {
  ConstantMap constants;
  // Four nodes, each with its own rule. "pick" has the names b and a, which give 1 and 0 in that
  // order and replace the old index 7; its domain "any" does not prevent this. "plain" has no
  // names to resolve. "other kind" holds a single string instead of a list. "not takeslots" has
  // another op, so its unknown name "zz" raises no error.
  NodeList nodes = convert_all(R"pb(
    nodes { name: "pick" domain: "any" op: "TakeSlots"
            attributes { name: "names" strings { values: ["b", "a"] } }
            attributes { name: "indices" ints { values: [7] } } }
    nodes { name: "plain" domain: "zyvo.core" op: "TakeSlots"
            attributes { name: "indices" ints { values: [0] } } }
    nodes { name: "other kind" domain: "zyvo.core" op: "TakeSlots"
            attributes { name: "names" s: "a" } }
    nodes { name: "not takeslots" domain: "zyvo.core" op: "Identity"
            attributes { name: "names" strings { values: ["zz"] } } }
  )pb",
                               constants);
  zyvo::rt::impl::resolve_take_slots_names(nodes, features_ab());
  // The cast to a reference throws if the node has another type, so no null check is needed.
  const auto& pick = dynamic_cast<const OperatorNode&>(*nodes[0]).attrs;
  EXPECT_EQ(pick.count("names"), 0u);
  EXPECT_THAT(pick.at("indices").ints, ElementsAre(1, 0));
  EXPECT_THAT(dynamic_cast<const OperatorNode&>(*nodes[1]).attrs.at("indices").ints,
              ElementsAre(0));
  EXPECT_EQ(dynamic_cast<const OperatorNode&>(*nodes[2]).attrs.at("names").s, "a");
  EXPECT_EQ(dynamic_cast<const OperatorNode&>(*nodes[3]).attrs.count("names"), 1u);
}

TEST(ResolveTakeSlotsNamesTest, UnknownNamesFailAndNoFeaturesChangeNothing) {
  ConstantMap constants;
  NodeList nodes = convert_all(R"pb(
    nodes { domain: "zyvo.core" op: "TakeSlots"
            attributes { name: "names" strings { values: ["a", "missing"] } } }
  )pb",
                               constants);
  // With no features the pass returns without looking up names, so even "missing" raises no error.
  // The node keeps its names, which lets the next call work on the same list.
  zyvo::rt::impl::resolve_take_slots_names(nodes, {});
  EXPECT_EQ(dynamic_cast<const OperatorNode&>(*nodes[0]).attrs.count("names"), 1u);
  try {
    // One unknown name is enough to fail, although "a" before it resolves to 0.
    zyvo::rt::impl::resolve_take_slots_names(nodes, features_ab());
    FAIL() << "resolved";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "TakeSlots: unknown feature name 'missing'");
  }
}

}  // namespace
}  // namespace node_list_passes_test
