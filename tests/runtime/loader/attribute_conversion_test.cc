/*
 * Parses nodes written in protobuf text format, converts their attributes and checks the kind and
 * value each one ends up with. A conversion has two results: the returned map, keyed by attribute
 * name, and the caller's constant map, which receives inline tensors under a key joining node name
 * and attribute name. Each test owns its constant map, so it can check that nothing was added or
 * pass the same map to a second conversion. The last test reads a converted map back through the
 * lookup that yields a tensor's name.
 */
#include "runtime/loader/attribute_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/expr/expr.h"
#include "runtime/loader/test_messages.h"

namespace attribute_conversion_test {
namespace {

using ::testing::ElementsAre;
using zyvo::rt::DataType;
using zyvo::rt::impl::AttrKind;
using zyvo::rt::impl::AttrMap;
using zyvo::rt::impl::ConstantMap;

// The node's name goes along with its attributes because it prefixes the keys of inline tensors:
// attribute "w" of node "alpha" is stored as "alpha::w". Entries stay in the caller's map from one
// call to the next.
AttrMap convert(const std::string& node_text, ConstantMap& constants) {
  const auto node = parse_text<zyvo::Node>(node_text);
  return zyvo::rt::impl::convert_attributes(node.attributes(), constants, node.name());
}

TEST(ConvertAttributesTest, EveryKind) {
  ConstantMap constants;
  const AttrMap attrs = convert(R"pb(
    name: "n"
    attributes { name: "i" i: -4 }
    attributes { name: "f32" f32: 0.1 }
    attributes { name: "f64" f64: 0.1 }
    attributes { name: "s" s: "text" }
    attributes { name: "b" b: true }
    attributes { name: "ints" ints { values: [3, -1] } }
    attributes { name: "bools" bools { values: [true, false, true] } }
    attributes { name: "float32s" float32s { values: [0.5, 0.1] } }
    attributes { name: "float64s" float64s { values: [0.1] } }
    attributes { name: "strings" strings { values: ["a", "b"] } }
    attributes { name: "ref" tensor_ref { id: "nowhere" } }
    attributes { name: "sparse" sparse { type { shape: [2, 2] } } }
    attributes { name: "type" type { dtype: FLOAT32 } }
    attributes { name: "unset" }
    attributes { name: "expr" expr { ref { value: "x" } } }
    attributes { name: "pred" predicate { false_predicate {} } }
  )pb",
                                constants);

  EXPECT_EQ(attrs.at("i").kind, AttrKind::INT);
  EXPECT_EQ(attrs.at("i").i, -4);
  EXPECT_EQ(attrs.at("f32").kind, AttrKind::FLOAT);
  EXPECT_EQ(attrs.at("f32").f, static_cast<double>(0.1f));  // the float widened, not 0.1
  EXPECT_EQ(attrs.at("f64").f, 0.1);
  EXPECT_EQ(attrs.at("s").kind, AttrKind::STRING);
  EXPECT_EQ(attrs.at("s").s, "text");
  EXPECT_EQ(attrs.at("b").kind, AttrKind::BOOL);
  EXPECT_TRUE(attrs.at("b").b);
  EXPECT_EQ(attrs.at("ints").kind, AttrKind::INTS);
  EXPECT_THAT(attrs.at("ints").ints, ElementsAre(3, -1));
  EXPECT_EQ(attrs.at("bools").kind, AttrKind::INTS);
  // Booleans have no list kind of their own here: they arrive as integers, true as 1 and false as
  // 0.
  EXPECT_THAT(attrs.at("bools").ints, ElementsAre(1, 0, 1));
  EXPECT_EQ(attrs.at("float32s").kind, AttrKind::FLOATS);
  // 0.5 is exact in binary and compares equal without a cast; 0.1 is not, so the expected value
  // has to pass through float first.
  EXPECT_THAT(attrs.at("float32s").floats, ElementsAre(0.5, static_cast<double>(0.1f)));
  EXPECT_THAT(attrs.at("float64s").floats, ElementsAre(0.1));
  EXPECT_EQ(attrs.at("strings").kind, AttrKind::STRINGS);
  EXPECT_THAT(attrs.at("strings").strings, ElementsAre("a", "b"));
  EXPECT_EQ(attrs.at("ref").kind, AttrKind::TENSOR_REF);
  // The id is copied without being resolved: the constant map holds no "nowhere", and the
  // conversion still succeeds.
  EXPECT_EQ(attrs.at("ref").tensor_ref, "nowhere");
  // These three still get an entry, which by kind and value looks just like an integer attribute
  // set to 0.
  for (const char* name : {"sparse", "type", "unset"}) {
    EXPECT_EQ(attrs.at(name).kind, AttrKind::INT) << name;
    EXPECT_EQ(attrs.at(name).i, 0) << name;
  }
  ASSERT_EQ(attrs.at("expr").kind, AttrKind::EXPR);
  ASSERT_NE(attrs.at("expr").expr, nullptr);
  // get_if yields null when the variant holds another alternative, so the check below must come
  // before the name is read.
  const auto* column = std::get_if<zyvo::rt::impl::ExprColumn>(&attrs.at("expr").expr->node);
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->name, "x");
  ASSERT_EQ(attrs.at("pred").kind, AttrKind::PRED);
  ASSERT_NE(attrs.at("pred").pred, nullptr);
  EXPECT_TRUE(std::holds_alternative<zyvo::rt::impl::PredFalse>(attrs.at("pred").pred->node));
  EXPECT_TRUE(constants.empty());  // none of these is an inline tensor
}

TEST(ConvertAttributesTest, LaterAttributeOfANameWins) {
  ConstantMap constants;
  const AttrMap attrs =
      convert(R"pb(attributes { name: "k" i: 3 } attributes { name: "k" s: "x" })pb", constants);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs.at("k").kind, AttrKind::STRING);
  EXPECT_EQ(attrs.at("k").s, "x");
  // The later attribute replaces the whole entry instead of merging into it: the 3 of the first
  // "k" is gone.
  EXPECT_EQ(attrs.at("k").i, 0);
}

TEST(ConvertAttributesTest, InlineTensorBecomesANamedConstant) {
  ConstantMap constants;
  const AttrMap first = convert(R"pb(
    name: "alpha"
    attributes { name: "w" tensor { type { shape: [2] } float32_data { values: [1, 2] } } }
    attributes { name: "words" tensor { type { dtype: STRING shape: [2] }
                                        string_data { values: ["x", "y"] } } }
  )pb",
                                constants);
  EXPECT_EQ(first.at("w").kind, AttrKind::TENSOR_REF);
  EXPECT_EQ(first.at("w").tensor_ref, "alpha::w");
  ASSERT_EQ(constants.count("alpha::w"), 1u);
  // A one-dimensional shape of [2] counts as columns, so the tensor is laid out as a row.
  EXPECT_EQ(constants.at("alpha::w")->cols, 2);
  EXPECT_EQ(constants.at("alpha::words")->dtype, DataType::STRING);

  // A second node of the same name replaces the constant; both nodes now read the second tensor.
  const AttrMap second = convert(R"pb(
    name: "alpha"
    attributes { name: "w" tensor { float32_data { values: [9] } } }
  )pb",
                                 constants);
  EXPECT_EQ(second.at("w").tensor_ref, "alpha::w");
  EXPECT_EQ(constants.at("alpha::w")->get(0, 0), 9.0);
}

TEST(AttrTensorTest, NamesOnlyTensorAttributes) {
  ConstantMap constants;
  const AttrMap attrs = convert(R"pb(
    name: "n"
    attributes { name: "categories" tensor_ref { id: "cats" } }
    attributes { name: "count" i: 5 }
  )pb",
                                constants);
  EXPECT_EQ(zyvo::rt::impl::attr_tensor(attrs, "categories"), "cats");
  // An attribute of another kind gives the same result as a missing one, so a caller can't tell
  // the two apart by it.
  EXPECT_EQ(zyvo::rt::impl::attr_tensor(attrs, "count"), "");
  EXPECT_EQ(zyvo::rt::impl::attr_tensor(attrs, "absent"), "");
}

}  // namespace
}  // namespace attribute_conversion_test
