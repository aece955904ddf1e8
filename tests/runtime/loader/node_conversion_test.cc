/*
 * Checks how a single protobuf node message becomes a graph node. A helper parses protobuf text
 * and passes it to the converter together with the caller's constant map, and the tests then look
 * at the dynamic type and the copied fields of the result. The body of the message picks the type:
 * a model body gives its model node, and no body gives an operator node. The last test creates
 * nesting guards directly, without converting anything.
 */
#include "runtime/loader/node_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/clustering/clustering_node.h"
#include "runtime/models/linear/linear_node.h"
#include "runtime/models/neural_network/neural_network_node.h"
#include "runtime/ops/operator_node.h"

namespace node_conversion_test {
namespace {

using ::testing::ElementsAre;
using zyvo::rt::impl::ConstantMap;
using zyvo::rt::impl::DenseEntryMap;
using zyvo::rt::impl::GraphNode;
using zyvo::rt::impl::OperatorNode;

// The constant map comes from the caller, so a test can seed it before conversion or check
// afterwards what was added. The dense entry map is empty and lives just for the call.
std::unique_ptr<GraphNode> convert(const std::string& text, ConstantMap& constants) {
  const DenseEntryMap dense_entries;
  return zyvo::rt::impl::convert_node_impl(parse_text<zyvo::Node>(text), constants, dense_entries);
}

TEST(ConvertNodeTest, NodeWithoutBodyIsAnOperatorNode) {
  ConstantMap constants;
  // The three inputs take three forms: a name, a range and an empty message. The range covers more
  // than one column but still yields one empty name, so each input keeps its position in the list.
  const auto node = convert(R"pb(
    name: "scale" domain: "zyvo.core" op: "Clip"
    inputs { name { value: "x" } }
    inputs { range { prefix: "f" start: 0 end: 2 } }
    inputs { }
    outputs { name: "y" } outputs { name: "" } outputs { name: "y" }
    attributes { name: "max" f64: 2 }
  )pb",
                            constants);
  const auto* op = dynamic_cast<const OperatorNode*>(node.get());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->domain, "zyvo.core");
  EXPECT_EQ(op->op, "Clip");
  EXPECT_EQ(op->name, "scale");
  // Only named inputs name a graph value; outputs are copied as written.
  EXPECT_THAT(op->inputs, ElementsAre("x", "", ""));
  // The empty name and the repeated "y" both survive: conversion neither drops nor merges outputs.
  EXPECT_THAT(op->outputs, ElementsAre("y", "", "y"));
  ASSERT_EQ(op->attrs.count("max"), 1u);
  EXPECT_EQ(op->attrs.at("max").f, 2.0);
}

TEST(ConvertNodeTest, OneHotWithoutAStringCategoryTableStaysAnOperatorNode) {
  ConstantMap constants;
  // This numeric entry lets the "numbers" reference below resolve to a tensor that holds no
  // strings, while "absent" resolves to nothing.
  constants["numbers"] = std::make_shared<const zyvo::rt::Tensor>(2, 2, 1.0f);
  // Each case departs from a OneHotEncode node in zyvo.feature with a string tensor of categories:
  // another op name with numeric categories, another domain, a plain string list instead of a
  // tensor, a reference to numbers, and a reference to an id that does not exist.
  const std::string cases[] = {
      R"pb(domain: "zyvo.feature" op: "OneHotEncoder"
           attributes { name: "categories" tensor { float32_data { values: [1, 2] } } })pb",
      R"pb(domain: "zyvo.core" op: "OneHotEncode"
           attributes { name: "categories" tensor { type { dtype: STRING shape: [1] }
                                                    string_data { values: ["a"] } } })pb",
      R"pb(domain: "zyvo.feature" op: "OneHotEncode"
           attributes { name: "categories" strings { values: ["a", "b"] } })pb",
      R"pb(domain: "zyvo.feature" op: "OneHotEncode"
           attributes { name: "categories" tensor_ref { id: "numbers" } })pb",
      R"pb(domain: "zyvo.feature" op: "OneHotEncode"
           attributes { name: "categories" tensor_ref { id: "absent" } })pb",
  };
  for (const std::string& text : cases) {
    const auto node = convert(text, constants);
    const auto* op = dynamic_cast<const OperatorNode*>(node.get());
    ASSERT_NE(op, nullptr) << text;
    // Parsing the same text again supplies the expected op, so the table needs no second column.
    EXPECT_EQ(op->op, parse_text<zyvo::Node>(text).op());
  }
}

TEST(ConvertNodeTest, AnomalyBodyWithoutDetectorFailsNamingTheNode) {
  ConstantMap constants;
  try {
    // The empty braces still set the body, so this is not taken for an operator node; conversion
    // throws because no detector is chosen inside it.
    convert("name: 'n7' anomaly_detection {}", constants);
    ADD_FAILURE() << "converted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: node 'n7': the anomaly_detection body names no detector");
  }
}

TEST(ConvertNodeTest, LinearAndNetworkBodiesBecomeTheirModelNodes) {
  struct Case {
    std::string body;
    bool linear;
  };
  // Each kind appears once empty and once with weights: the presence of the body decides the node
  // type, not its contents.
  const Case cases[] = {
      {"linear {}", true},
      {"linear { coefficients { tensor { type { shape: [2] } float32_data { values: [1, 2] } } } }",
       true},
      {"neural_network {}", false},
      {"neural_network { layers { weights { tensor { type { shape: [1, 2] }"
       " float32_data { values: [1, 2] } } } } }",
       false},
  };
  for (const Case& c : cases) {
    ConstantMap constants;
    const auto node = convert(R"pb(name: "m" inputs { name { value: "x" } }
                                   inputs { range { prefix: "f" start: 0 end: 2 } }
                                   outputs { name: "label" } outputs { name: "p" } )pb" +
                                  c.body,
                              constants);
    if (c.linear) {
      EXPECT_NE(dynamic_cast<const zyvo::rt::impl::LinearNode*>(node.get()), nullptr) << c.body;
    } else {
      EXPECT_NE(dynamic_cast<const zyvo::rt::impl::NeuralNetworkNode*>(node.get()), nullptr)
          << c.body;
    }
    EXPECT_EQ(node->name, "m");
    // The range input becomes one empty name here too, as it does for operator nodes.
    EXPECT_THAT(node->inputs, ElementsAre("x", ""));
    EXPECT_THAT(node->outputs, ElementsAre("label", "p"));
  }
}

TEST(ConvertNodeTest, ClusteringBodyBecomesAClusteringNodeWithTheFileNames) {
  ConstantMap constants;
  const auto node = convert(R"pb(name: "c" inputs { name { value: "x" } }
                                 outputs { name: "label" } outputs { name: "scores" }
                                 clustering {})pb",
                            constants);
  const auto* clustering = dynamic_cast<const zyvo::rt::impl::ClusteringNode*>(node.get());
  ASSERT_NE(clustering, nullptr);
  EXPECT_EQ(clustering->name, "c");
  EXPECT_THAT(clustering->inputs, ElementsAre("x"));
  EXPECT_THAT(clustering->outputs, ElementsAre("label", "scores"));
  // An empty clustering body is accepted and gives a model with zero clusters.
  EXPECT_EQ(clustering->impl().n_clusters(), 0);
}

TEST(ConvertNodeTest, AModelBodyDecidesOverDomainOpAndAttributes) {
  ConstantMap constants;
  // Domain and op alone would describe an Identity operator. The tree body takes precedence, and
  // the node keeps its name.
  const auto node = convert(R"pb(
    name: "forest" domain: "zyvo.core" op: "Identity"
    attributes { name: "w" tensor { float32_data { values: [1] } } }
    tree { num_nodes: 1 leaf_value { tensor { float32_data { values: [2] } } } }
  )pb",
                            constants);
  EXPECT_EQ(dynamic_cast<const OperatorNode*>(node.get()), nullptr);
  EXPECT_EQ(node->name, "forest");
  EXPECT_TRUE(constants.empty()) << "the attributes of a node with a body were converted";
}

TEST(NestingGuardTest, RefusesTheLevelPastTheLimit) {
  // Declared before the guards, so it outlives them: locals are destroyed in reverse order.
  const zyvo::rt::impl::LoadLimits limits(0);
  std::vector<std::unique_ptr<zyvo::rt::impl::NestingGuard>> levels;
  // Holding the guards in a vector keeps every level open after its loop iteration ends. A plain
  // local guard would be released at once and the limit would not be reached.
  for (int k = 0; k < zyvo::rt::impl::kMaxNodeNesting; ++k) {
    levels.push_back(std::make_unique<zyvo::rt::impl::NestingGuard>("inner"));
  }
  try {
    zyvo::rt::impl::NestingGuard one_more("deepest");
    FAIL() << "nesting beyond the limit was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "zyvo: node 'deepest' is nested more than 256 levels deep");
  }
  // The refused guard must not stay counted. With 256 levels open, one release leaves 255 and
  // makes room for "sibling"; had the failed attempt been counted, the total would still be 256
  // and this would throw.
  levels.pop_back();
  EXPECT_NO_THROW(zyvo::rt::impl::NestingGuard again("sibling"));  // released levels count down
}

}  // namespace
}  // namespace node_conversion_test
