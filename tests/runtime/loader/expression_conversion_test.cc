/*
 * Checks how expression and predicate messages become the runtime's own trees: which alternative a
 * node takes, what unset fields and odd operator numbers turn into, and how deep nesting may go.
 * Small inputs are text protos run through parse_text, while the deep ones are chained together in
 * memory. A converted node holds a variant, so a check names the alternative it expects, and
 * std::get throws, failing the test, if another is held. The depth limit is tried on the two
 * converters directly and then through build_from_proto.
 */
#include "runtime/loader/expression_conversion.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/loader/graph_builder.h"
#include "runtime/loader/test_messages.h"

namespace expression_conversion_test {
namespace {

using zyvo::rt::impl::CompoundPredOp;
using zyvo::rt::impl::ScalarKind;
using zyvo::rt::impl::SetPredOp;
using zyvo::rt::impl::SimplePredOp;

// Empty text gives a message with nothing set, which is how the tests reach the defaults.
zyvo::rt::impl::PredPtr predicate(const std::string& text) {
  return zyvo::rt::impl::convert_predicate(parse_text<zyvo::Predicate>(text));
}

// A chain of `levels` messages: function applications (or compound predicates) each holding the
// next as their one argument (child), ending in a literal (a true predicate). Built in memory,
// since the parser would refuse such a file before conversion sees it.
zyvo::Expression deep_expression(int levels) {
  // The level pointer walks through messages that root owns, so root has to stay put until the
  // chain is complete.
  zyvo::Expression root;
  zyvo::Expression* level = &root;
  // Counting starts at 1 because the closing literal is a level too: levels = 3 gives
  // abs(abs(1.0)), and levels = 1 the bare literal.
  for (int k = 1; k < levels; ++k) {
    zyvo::Apply* apply = level->mutable_apply();
    apply->set_function("abs");
    level = apply->add_arguments();
  }
  level->mutable_literal()->set_double_value(1.0);
  return root;
}

zyvo::Predicate deep_predicate(int levels) {
  zyvo::Predicate root;
  zyvo::Predicate* level = &root;
  for (int k = 1; k < levels; ++k) {
    zyvo::CompoundPredicate* compound = level->mutable_compound();
    compound->set_op(zyvo::CompoundPredicate::OR);
    level = compound->add_predicates();
  }
  // Asking for the mutable field marks it as set, though nothing is written into it.
  level->mutable_true_predicate();
  return root;
}

TEST(ConvertExpressionTest, StructuralCopy) {
  // An expression with no kind set converts to the number 0.0 instead of being refused.
  const auto unset = zyvo::rt::impl::convert_expression(zyvo::Expression());
  const auto* zero = std::get_if<zyvo::rt::impl::ExprLiteral>(&unset->node);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->value.kind, ScalarKind::DOUBLE);
  EXPECT_EQ(zero->value.d, 0.0);

  const auto call = zyvo::rt::impl::convert_expression(parse_text<zyvo::Expression>(R"pb(
    apply { function: "zyvo.functions.max"
            arguments { ref { value: "a" } }
            arguments { literal { string_value: "s" } }
            arguments { apply { function: "now" } } }
  )pb"));
  const auto* apply = std::get_if<zyvo::rt::impl::ExprApply>(&call->node);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->function, "zyvo.functions.max");  // the prefix is kept
  // Asserted, not expected, since the lines below index the arguments, whose order must be that of
  // the message.
  ASSERT_EQ(apply->args.size(), 3u);
  EXPECT_EQ(std::get<zyvo::rt::impl::ExprColumn>(apply->args[0]->node).name, "a");
  EXPECT_EQ(std::get<zyvo::rt::impl::ExprLiteral>(apply->args[1]->node).value.s, "s");
  // A call without arguments stays an application with an empty list.
  EXPECT_TRUE(std::get<zyvo::rt::impl::ExprApply>(apply->args[2]->node).args.empty());
}

TEST(ConvertPredicateTest, SimpleOperators) {
  struct Case {
    std::string op;
    SimplePredOp expected;
  };
  // The text format takes an enum by number as well as by name; 9 ends up as EQUAL, just like the
  // unspecified operator.
  const Case cases[] = {
      {"LESS_THAN", SimplePredOp::LESS_THAN},
      {"GREATER_OR_EQUAL", SimplePredOp::GREATER_OR_EQUAL},
      {"NOT_EQUAL", SimplePredOp::NOT_EQUAL},
      {"IS_NOT_MISSING", SimplePredOp::IS_NOT_MISSING},
      {"OPERATOR_UNSPECIFIED", SimplePredOp::EQUAL},
      {"9", SimplePredOp::EQUAL},
  };
  for (const Case& c : cases) {
    const auto pred = predicate("simple { column { value: 'x' } op: " + c.op + " }");
    // A reference into the converted tree, so pred must outlive it.
    const auto& simple = std::get<zyvo::rt::impl::PredSimple>(pred->node);
    EXPECT_EQ(simple.op, c.expected) << c.op;
    EXPECT_EQ(simple.column, "x");
    EXPECT_EQ(simple.value.kind, ScalarKind::DOUBLE);  // no value: compares against 0.0
  }
  // A missing column is not an error here: its name is just empty.
  EXPECT_EQ(std::get<zyvo::rt::impl::PredSimple>(predicate("simple {}")->node).column, "");
}

TEST(ConvertPredicateTest, SetAndCompoundOperators) {
  EXPECT_EQ(std::get<zyvo::rt::impl::PredSet>(predicate("simple_set { op: IN }")->node).op,
            SetPredOp::IN);
  const auto set = predicate("simple_set { values { int_value: 1 } values { int_value: 1 } }");
  const auto& members = std::get<zyvo::rt::impl::PredSet>(set->node);
  EXPECT_EQ(members.op, SetPredOp::NOT_IN);  // unspecified means exclusion
  EXPECT_EQ(members.values.size(), 2u);      // duplicates kept

  struct Case {
    std::string op;
    CompoundPredOp expected;
  };
  const Case cases[] = {{"BOOLEAN_OPERATOR_UNSPECIFIED", CompoundPredOp::AND},
                        {"OR", CompoundPredOp::OR},
                        {"XOR", CompoundPredOp::XOR},
                        {"SURROGATE", CompoundPredOp::SURROGATE},
                        {"17", CompoundPredOp::AND}};
  for (const Case& c : cases) {
    // The one child shows that nested predicates are converted along with the operator.
    const auto pred = predicate("compound { op: " + c.op + " predicates { false_predicate {} } }");
    const auto& compound = std::get<zyvo::rt::impl::PredCompound>(pred->node);
    EXPECT_EQ(compound.op, c.expected) << c.op;
    ASSERT_EQ(compound.children.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<zyvo::rt::impl::PredFalse>(compound.children[0]->node));
  }
  // A predicate with nothing set converts to true, whereas an empty compound stays a compound
  // without children.
  EXPECT_TRUE(std::holds_alternative<zyvo::rt::impl::PredTrue>(predicate("")->node));
  EXPECT_TRUE(
      std::get<zyvo::rt::impl::PredCompound>(predicate("compound {}")->node).children.empty());
}

TEST(ConversionDepthTest, TreesDeeperThanTheLimitAreRefused) {
  struct Case {
    int levels;
    bool converts;
  };
  // 256 and 257 sit on either side of the limit, which counts the innermost literal or true
  // predicate as a level: 255 applications around a literal still convert, 256 do not.
  const Case cases[] = {{1, true}, {256, true}, {257, false}, {5000, false}};
  for (const Case& c : cases) {
    const zyvo::Expression expression = deep_expression(c.levels);
    // Hides the helper function of the same name for the rest of the loop body.
    const zyvo::Predicate predicate = deep_predicate(c.levels);
    if (c.converts) {
      EXPECT_NE(zyvo::rt::impl::convert_expression(expression), nullptr) << c.levels;
      EXPECT_NE(zyvo::rt::impl::convert_predicate(predicate), nullptr) << c.levels;
      continue;
    }
    // Each converter has its own try block, so that the expression's exception does not skip the
    // predicate check. Reaching ADD_FAILURE means nothing was thrown.
    try {
      zyvo::rt::impl::convert_expression(expression);
      ADD_FAILURE() << "an expression of " << c.levels << " levels converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "zyvo: expression nested more than 256 levels deep");
    }
    try {
      zyvo::rt::impl::convert_predicate(predicate);
      ADD_FAILURE() << "a predicate of " << c.levels << " levels converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "zyvo: predicate nested more than 256 levels deep");
    }
  }
}

TEST(ConversionDepthTest, ADeepTreeInsideAModelFailsItsConstruction) {
  zyvo::ZYVOModel model;
  zyvo::DefineFunction* function = model.add_functions();
  function->set_name("deep");
  *function->mutable_body() = deep_expression(5000);
  zyvo::Node* node = model.add_nodes();
  node->set_domain("zyvo.core");
  node->set_op("Derive");
  zyvo::Attribute* attribute = node->add_attributes();
  attribute->set_name("filter");
  *attribute->mutable_predicate() = deep_predicate(5000);

  // Gives the error as a string, copied while the exception is still alive, or a marker that
  // matches no expected message when the model builds.
  const auto error = [](const zyvo::ZYVOModel& message) -> std::string {
    try {
      zyvo::rt::impl::build_from_proto(message);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(built)";
  };
  // Both trees are too deep, and the function's is the one reported; with the functions cleared,
  // the node's filter is what fails.
  EXPECT_EQ(error(model), "zyvo: expression nested more than 256 levels deep");
  model.clear_functions();
  EXPECT_EQ(error(model), "zyvo: predicate nested more than 256 levels deep");
}

}  // namespace
}  // namespace expression_conversion_test
