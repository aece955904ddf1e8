/*
 * Parses small models written as protobuf text, builds them and checks the loaded result field by
 * field, without predicting a row. The text goes through build(), and executor_of() then reaches
 * the concrete executor, whose constants, outputs, functions and nodes the tests read directly.
 * Refusals go through build_error() instead, which turns the exception into text so that the whole
 * message can be compared. Tests share no state, but references taken from an executor stay valid
 * only while its LoadedModel lives.
 */
#include "runtime/loader/graph_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/expr/expr.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/test_messages.h"
#include "runtime/nodes/model_schema_node.h"

namespace graph_builder_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using zyvo::rt::DataType;
using zyvo::rt::impl::GraphExecutor;
using zyvo::rt::impl::LoadedModel;

LoadedModel build(const std::string& text) {
  return zyvo::rt::impl::build_from_proto(parse_text<zyvo::ZYVOModel>(text));
}

// The reference cast throws std::bad_cast when the model is of another type, so a test fails there
// instead of reading through a null pointer. The result points into `loaded`, so a temporary may
// be passed only when the reference is used within the same full expression.
const GraphExecutor& executor_of(const LoadedModel& loaded) {
  return dynamic_cast<const GraphExecutor&>(*loaded.model);
}

// Catches std::runtime_error and what derives from it; any other exception escapes and fails the
// test. "(built)" cannot be mistaken for an expected message, since those begin with "zyvo:".
std::string build_error(const std::string& text) {
  try {
    build(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(built)";
}

// A constant is keyed by its tensor's name, or by the entry's id when the tensor has none, as for
// "e2". An entry with an empty id is dropped even if its tensor is named, and so is one holding no
// tensor.
TEST(BuildFromProtoTest, ConstantsFromTensorEntries) {
  const LoadedModel loaded = build(R"pb(
    tensor_entries { id: "e1" dense { name: "w" float32_data { values: [1] } } }
    tensor_entries { id: "e2" dense { float32_data { values: [2] } } }
    tensor_entries { id: "" dense { name: "hidden" float32_data { values: [3] } } }
    tensor_entries { id: "d1" dense { name: "dup" float32_data { values: [4] } } }
    tensor_entries { id: "d2" dense { name: "dup" float32_data { values: [5] } } }
    tensor_entries { id: "sp" sparse { name: "grid" type { shape: [2, 3] } } }
    tensor_entries { id: "none" }
  )pb");
  const auto& constants = executor_of(loaded).constants;
  // The keys are collected so that the match is exact: an extra constant such as "hidden" or
  // "none" fails it as surely as a missing one.
  std::vector<std::string> names;
  for (const auto& entry : constants) names.push_back(entry.first);
  EXPECT_THAT(names, UnorderedElementsAre("w", "e2", "dup", "grid"));
  // Both "d1" and "d2" name their tensor "dup"; the value 5 shows that the later entry replaces
  // the earlier.
  EXPECT_EQ(constants.at("dup")->get(0, 0), 5.0);
  EXPECT_EQ(constants.at("grid")->rows, 2);
  EXPECT_EQ(constants.at("grid")->cols, 3);
}

// An output's width is the product of its dimensions after the first, so [-1, 2, 5] gives 2 * 5 =
// 10. A missing shape, a lone row dimension or a product of 0 gives 1. The five cases total 3 + 1
// + 1 + 1 + 10 = 16.
TEST(BuildFromProtoTest, OutputWidths) {
  struct Case {
    std::string shape;
    int width;
  };
  const Case cases[] = {
      {"type { shape: [-1, 3] }", 3}, {"type { shape: [-1] }", 1},        {"", 1},
      {"type { shape: [-1, 0] }", 1}, {"type { shape: [-1, 2, 5] }", 10},
  };
  std::string text;
  int total = 0;
  for (size_t k = 0; k < std::size(cases); ++k) {
    text += "outputs { name: 'o" + std::to_string(k) + "' " + cases[k].shape + " }\n";
    total += cases[k].width;
  }
  const LoadedModel loaded = build(text);
  const GraphExecutor& executor = executor_of(loaded);
  ASSERT_EQ(executor.outputs.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(executor.outputs[k].name, "o" + std::to_string(k));
    EXPECT_EQ(executor.outputs[k].width, cases[k].width) << cases[k].shape;
  }
  EXPECT_EQ(executor.total_width, total);
  // With nothing to add up the total is 1, not 0.
  EXPECT_EQ(executor_of(build("")).total_width, 1);  // no outputs
}

TEST(BuildFromProtoTest, WidthsAreNeverWrappedTo32Bits) {
  // 65536 x 65536 is 2^32, which 32-bit arithmetic would turn into 0 (and so width 1).
  EXPECT_EQ(build_error("outputs { name: 'big' type { shape: [-1, 65536, 65536] } }"),
            "zyvo: output 'big': declared shape gives a row width beyond 32 bits");
  // 4294967297 is 2^32 + 1, which truncation would turn into a plausible width of 1.
  EXPECT_EQ(build_error("outputs { name: 'cut' type { shape: [-1, 4294967297] } }"),
            "zyvo: output 'cut': declared shape gives a row width beyond 32 bits");
  // Each width fits a signed 32-bit integer, whose maximum is 2147483647, but their sum of
  // 4000000000 does not, so the total needs its own check.
  EXPECT_EQ(build_error("outputs { name: 'a' type { shape: [-1, 2000000000] } }"
                        "outputs { name: 'b' type { shape: [-1, 2000000000] } }"),
            "zyvo: the declared outputs give a row width beyond 32 bits");
}

TEST(BuildFromProtoTest, Specifications) {
  const LoadedModel loaded = build(R"pb(
    inputs { name: "when" type { dtype: DATE shape: [-1, 4] } }
    inputs { name: "odd" type { dtype: 18 } }
    inputs { name: "negative" type { dtype: -3 } }
    inputs { name: "when" }
    outputs { name: "last" type { dtype: FLOAT64 shape: [-1] } role: INTERMEDIATE }
    outputs { name: "unknown_role" role: 13 }
  )pb");
  ASSERT_EQ(loaded.inputs.size(), 4u);
  EXPECT_EQ(loaded.inputs[0].name, "when");
  EXPECT_EQ(loaded.inputs[0].dtype, DataType::DATE);
  EXPECT_THAT(loaded.inputs[0].shape, ElementsAre(-1, 4));
  // A dtype number the loader does not map becomes UNSPECIFIED; the model still loads.
  EXPECT_EQ(loaded.inputs[1].dtype, DataType::UNSPECIFIED);
  EXPECT_EQ(loaded.inputs[2].dtype, DataType::UNSPECIFIED);
  // The second "when" declares no type and takes nothing from the first: duplicates stay separate
  // specifications.
  EXPECT_TRUE(loaded.inputs[3].shape.empty());
  ASSERT_EQ(loaded.outputs.size(), 2u);
  EXPECT_EQ(loaded.outputs[0].dtype, DataType::FLOAT64);
  // Roles are kept as numbers: INTERMEDIATE arrives as 12, while the undeclared 13 falls back to
  // 0.
  EXPECT_EQ(loaded.outputs[0].role, 12);
  EXPECT_EQ(loaded.outputs[1].role, 0);
  // Declared inputs feed the executor in file order, duplicates kept.
  EXPECT_THAT(executor_of(loaded).input_names, ElementsAre("when", "odd", "negative", "when"));
}

// The later definition replaces the earlier one whole. Were the two merged, the second "f", which
// has no body, would keep the literal 1 of the first.
TEST(BuildFromProtoTest, LaterUserFunctionOfANameWins) {
  const LoadedModel loaded = build(R"pb(
    functions { name: "f" parameters { name: "a" } body { literal { int_value: 1 } } }
    functions { name: "f" parameters { name: "p" } parameters { name: "q" } }
  )pb");
  const auto& functions = executor_of(loaded).functions;
  ASSERT_EQ(functions.size(), 1u);
  const auto& f = functions.at("f");
  EXPECT_THAT(f.params, ElementsAre("p", "q"));
  ASSERT_NE(f.body, nullptr);
  const auto* literal = std::get_if<zyvo::rt::impl::ExprLiteral>(&f.body->node);
  ASSERT_NE(literal, nullptr);  // an absent body is the literal 0.0
  EXPECT_EQ(literal->value.d, 0.0);
}

TEST(BuildFromProtoTest, FeatureSchemaNodeComesFirstWhenTheSchemaHasFeatures) {
  const LoadedModel with_features = build(R"pb(
    nodes { name: "n" domain: "zyvo.core" op: "Identity" }
    model_schema { features { range { prefix: "f" start: 1 end: 1 } } }
  )pb");
  const auto& nodes = executor_of(with_features).nodes;
  ASSERT_EQ(nodes.size(), 2u);
  // The schema's node is at index 0 although the text lists "n" before the schema.
  const auto* schema = dynamic_cast<const zyvo::rt::impl::ModelSchemaNode*>(nodes[0].get());
  ASSERT_NE(schema, nullptr);  // made even though the range compiles to no feature
  EXPECT_TRUE(schema->features.empty());
  EXPECT_FALSE(schema->batch_mode);
  EXPECT_EQ(executor_of(build("model_schema { }")).nodes.size(), 0u);
}

TEST(BuildFromProtoTest, NodesKeepFileOrderAndTheirConstants) {
  const LoadedModel loaded = build(R"pb(
    nodes { name: "first" domain: "zyvo.core" op: "Identity"
            attributes { name: "t" tensor { float32_data { values: [1] } } } }
    nodes { name: "second" domain: "zyvo.core" op: "Concat" }
  )pb");
  const GraphExecutor& executor = executor_of(loaded);
  ASSERT_EQ(executor.nodes.size(), 2u);
  EXPECT_EQ(executor.nodes[0]->name, "first");
  EXPECT_EQ(executor.nodes[1]->name, "second");
  // A tensor attribute is stored among the executor's constants under the node's name, two colons
  // and the attribute's name.
  EXPECT_EQ(executor.constants.count("first::t"), 1u);
  EXPECT_EQ(executor.pool, nullptr);
  EXPECT_EQ(executor.min_rows_per_worker, 64);
}

// Every entry is a 2 x 3 sparse tensor storing nothing, so the only dense ones are those made
// dense at load: the constants a node reads whole, by input, by an attribute's tensor reference
// (also inside composites) or as a feature's source, and a constant a model input of its name
// hides only from the nodes that see the model's inputs.
TEST(BuildFromProtoTest, SparseConstantsThatNodesReadAreMadeDenseOnce) {
  // "hidden" and "deep_hidden" are both model inputs and constants. Node "b" sees the model's
  // inputs, so its reference to "hidden" leaves that constant sparse; "grandchild", two composites
  // down, does not see them, so "deep_hidden" is made dense.
  std::string text = R"pb(
    inputs { name: "x" }
    inputs { name: "hidden" }
    inputs { name: "deep_hidden" }
    model_schema { features { name: "f" source: "schema_source" } }
    nodes { name: "a" domain: "zyvo.core" op: "Identity"
            inputs { name { value: "by_input" } } outputs { name: "o1" } }
    nodes { name: "b" domain: "zyvo.feature" op: "StandardScaler"
            inputs { name { value: "x" } } outputs { name: "o2" }
            attributes { name: "mean" tensor_ref { id: "by_attribute" } }
            attributes { name: "scale" tensor_ref { id: "hidden" } } }
    nodes { name: "c" domain: "zyvo.core" op: "Concat"
            inputs { range { prefix: "unread" start: 0 end: 2 } } outputs { name: "o3" } }
    nodes { name: "outer" outputs { name: "o4" } composite {
      nodes { name: "child" domain: "zyvo.feature" op: "StandardScaler"
              inputs { name { value: "x" } } outputs { name: "o4" }
              attributes { name: "mean" tensor_ref { id: "child_attribute" } } }
      nodes { name: "inner" outputs { name: "o5" } composite {
        nodes { name: "grandchild" domain: "zyvo.core" op: "Identity"
                inputs { name { value: "deep_hidden" } } outputs { name: "o5" } } } } } }
  )pb";
  // The flag is the layout expected after loading. Neither "unread", the prefix of the range
  // input, nor "unread0" is made dense.
  const std::vector<std::pair<std::string, bool>> entries = {
      {"by_input", true},        {"by_attribute", true}, {"schema_source", true},
      {"child_attribute", true}, {"deep_hidden", true},  {"hidden", false},
      {"unread", false},         {"unread0", false}};
  for (const auto& [name, dense] : entries) {
    // The tensors carry no name, so each constant is found under its entry's id.
    text += "tensor_entries { id: '" + name + "' sparse { type { shape: [2, 3] } } }\n";
  }
  const LoadedModel loaded = build(text);
  const auto& constants = executor_of(loaded).constants;
  for (const auto& [name, dense] : entries) {
    ASSERT_EQ(constants.count(name), 1u) << name;
    EXPECT_EQ(constants.at(name)->layout,
              dense ? zyvo::rt::TensorLayout::DENSE : zyvo::rt::TensorLayout::SPARSE_CSR)
        << name;
    // Cell (1, 2) is the last of the 2 x 3 tensor and reads as 0 in either layout.
    EXPECT_EQ(constants.at(name)->get(1, 2), 0.0) << name;
  }
}

}  // namespace
}  // namespace graph_builder_test
