// Batch mode of the feature schema through graph construction: when it is chosen, which nodes
// read the one matrix, and when another reader of a feature name keeps every feature separate.
#include "runtime/loader/schema_node_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/graph/graph_executor.h"
#include "runtime/loader/graph_builder.h"
#include "runtime/loader/test_messages.h"

namespace schema_node_build_test {
namespace {

using zyvo::rt::impl::GraphExecutor;
using zyvo::rt::impl::LoadedModel;
using zyvo::rt::impl::ModelSchemaNode;

// The smallest schema that qualifies for batch mode: one source, with columns 0, 1 and 2 in order.
// The cases below add readers to it and see whether the mode survives.
const char kThreeFeaturesOfX[] = R"pb(
  model_schema {
    features { name: "a" source: "x" index: 0 }
    features { name: "b" source: "x" index: 1 }
    features { name: "c" source: "x" index: 2 }
  }
)pb";

// Reads every feature once and in schema order, the input list that can be replaced by the single
// matrix. Its name is what build() looks for.
const char kReader[] = R"pb(
  nodes { name: "reader" domain: "zyvo.core" op: "Concat"
          inputs { name { value: "a" } } inputs { name { value: "b" } }
          inputs { name { value: "c" } } outputs { name: "all" } }
)pb";

// Copies of what the tests inspect. The loaded model is a local of build() and is destroyed on
// return, so no pointer into the graph may be kept here.
struct Built {
  bool batch_mode = false;
  std::string batch_name;
  std::vector<std::string> reader_inputs;
};

Built build(const std::string& text) {
  const LoadedModel loaded = zyvo::rt::impl::build_from_proto(parse_text<zyvo::ZYVOModel>(text));
  // A cast to a reference throws std::bad_cast if the model is not a GraphExecutor, so the lines
  // below can use its node list without a check.
  const auto& executor = dynamic_cast<const GraphExecutor&>(*loaded.model);
  Built built;
  // The schema node is expected first in the executor's list, ahead of the nodes that read its
  // features.
  const auto* schema = dynamic_cast<const ModelSchemaNode*>(executor.nodes.front().get());
  EXPECT_NE(schema, nullptr);
  // EXPECT_NE does not stop the function, so this return keeps a missing schema node from being
  // dereferenced. The caller then sees the default values.
  if (schema == nullptr) return built;
  built.batch_mode = schema->batch_mode;
  built.batch_name = schema->batch_name;
  for (const auto& node : executor.nodes) {
    // The search runs over the built graph, not the proto, so it sees the inputs after any
    // rewiring. It also finds a composite's child called "reader" once flattening has moved it up.
    if (node->name == "reader") built.reader_inputs = node->inputs;
  }
  return built;
}

// No node reads the features in these cases, so the outcome depends on the schema alone. The
// columns must start at 0, rise by one and come from a single source. A range feature covering 0
// to 3 counts the same as three features written out.
TEST(BatchModeTest, ChosenForColumnsZeroToFOfOneSource) {
  struct Case {
    std::string what;
    std::string schema;
    bool batch;
  };
  const Case cases[] = {
      {"columns 0, 1, 2 of x", kThreeFeaturesOfX, true},
      {"columns 1, 2, 3", R"pb(model_schema {
         features { name: "a" source: "x" index: 1 }
         features { name: "b" source: "x" index: 2 }
         features { name: "c" source: "x" index: 3 } })pb",
       false},
      {"two sources", R"pb(model_schema {
         features { name: "a" source: "x" index: 0 }
         features { name: "b" source: "y" index: 1 }
         features { name: "c" source: "x" index: 2 } })pb",
       false},
      {"a range of x", R"pb(model_schema {
         features { range { prefix: "f" start: 0 end: 3 } source: "x" } })pb",
       true},
  };
  for (const Case& c : cases) {
    const Built built = build(c.schema);
    EXPECT_EQ(built.batch_mode, c.batch) << c.what;
    // The matrix is named after its source, so "x" gives "x__batch__". Without batch mode the name
    // has to stay empty.
    EXPECT_EQ(built.batch_name, c.batch ? "x__batch__" : "") << c.what;
  }
}

// Batch mode is all or nothing. The separate feature tensors can go only if every reader of a
// feature name takes the complete list in schema order and can be switched to the matrix. One
// reader of another sort, wherever the name is hidden, keeps them all.
TEST(BatchModeTest, KeptOnlyWhenTheRewiredNodesAreTheOnlyReaders) {
  struct Case {
    std::string what;
    std::string more;  // added to the schema and the reader
    bool batch;
  };
  // Only the first two cases keep the matrix: "again" has the same three inputs as the reader, and
  // "raw" reads the source x, which is no feature. The others name a feature in a place that
  // cannot be switched: a partial or reordered input list, an attribute, a declared output, a
  // function body, a tree predicate or something inside a composite.
  const Case cases[] = {
      {"the reader alone", "", true},
      {"a second reader of the same names, and one of the raw source",
       R"pb(nodes { name: "again" domain: "zyvo.core" op: "Identity"
                    inputs { name { value: "a" } } inputs { name { value: "b" } }
                    inputs { name { value: "c" } } }
            nodes { name: "raw" domain: "zyvo.core" op: "Identity"
                    inputs { name { value: "x" } } })pb",
       true},
      {"a node reading two features",
       R"pb(nodes { name: "two" domain: "zyvo.core" op: "Concat"
                    inputs { name { value: "a" } } inputs { name { value: "b" } } })pb",
       false},
      {"a node reading the features in another order",
       R"pb(nodes { name: "swapped" domain: "zyvo.core" op: "Concat"
                    inputs { name { value: "b" } } inputs { name { value: "a" } }
                    inputs { name { value: "c" } } })pb",
       false},
      {"an expression column",
       R"pb(nodes { name: "derive" domain: "zyvo.core" op: "Derive"
                    attributes { name: "expr" expr { ref { value: "b" } } } })pb",
       false},
      {"a predicate column",
       R"pb(nodes { name: "filter" domain: "zyvo.core" op: "Identity"
                    attributes { name: "p" predicate { simple { column { value: "c" } } } } })pb",
       false},
      {"a tensor reference", R"pb(nodes { name: "table" domain: "zyvo.core" op: "Identity"
                                          attributes { name: "t" tensor_ref { id: "a" } } })pb",
       false},
      {"a declared output", R"pb(outputs { name: "b" })pb", false},
      {"a user function", R"pb(functions { name: "f" body { ref { value: "a" } } })pb", false},
      {"a complex tree predicate",
       R"pb(nodes {
              name: "tree" inputs { name { value: "x" } } outputs { name: "t" }
              tree {
                num_nodes: 3 node_kind: [BRANCH, LEAF, LEAF] split_feature: [0, -1, -1]
                split_threshold { tensor { float32_data { values: [0, 0, 0] } } }
                children_index: [1, 2] children_offset: [0, -1, -1] children_count: [2, 0, 0]
                leaf_value { tensor { float32_data { values: [0, 1, 2] } } }
                complex_predicates { node_index: 0 predicate { simple { column { value: "a" } } } }
              }
            })pb",
       false},
      {"a composite child, through an alias",
       R"pb(nodes { name: "box" composite {
              input_aliases { from_name: "a" to_name: "inner" }
              nodes { name: "child" domain: "zyvo.core" op: "Identity"
                      inputs { name { value: "inner" } } } } })pb",
       false},
      {"a one-hot node encoding one feature per group, which one matrix cannot feed",
       R"pb(tensor_entries { id: "t" dense { type { dtype: STRING shape: [3] }
                                             string_data { values: ["p", "q", "r"] } } }
            nodes { name: "ohe" domain: "zyvo.feature" op: "OneHotEncoder"
                    inputs { name { value: "a" } } inputs { name { value: "b" } }
                    inputs { name { value: "c" } } outputs { name: "hot" }
                    attributes { name: "categories" tensor_ref { id: "t" } } })pb",
       false},
      {"a composite that moves up as a node",
       R"pb(nodes { name: "box" composite {
              nodes { name: "nested" inputs { name { value: "c" } } composite { } } } })pb",
       false},
  };
  for (const Case& c : cases) {
    // Text protos can be joined because repeated fields add up: the extra nodes, outputs or
    // functions are appended to the schema and the reader.
    const Built built = build(std::string(kThreeFeaturesOfX) + kReader + c.more);
    EXPECT_EQ(built.batch_mode, c.batch) << c.what;
    const std::vector<std::string> expected =
        c.batch ? std::vector<std::string>{"x__batch__"} : std::vector<std::string>{"a", "b", "c"};
    // The reader's own inputs must agree with the mode. In batch mode its three names shrink to
    // the one matrix name. Otherwise they stay a, b, c, even though this reader by itself could
    // have been switched.
    EXPECT_EQ(built.reader_inputs, expected) << c.what;
  }
}

TEST(BatchModeTest, ARewiredCompositeWhoseChildrenReadFeaturesKeepsThemSeparate) {
  // The composite's own inputs match the features, but flattening dissolves it and its child
  // reads feature a directly.
  const Built built = build(std::string(kThreeFeaturesOfX) + R"pb(
    nodes { name: "box"
            inputs { name { value: "a" } } inputs { name { value: "b" } }
            inputs { name { value: "c" } }
            composite { nodes { name: "reader" domain: "zyvo.core" op: "Identity"
                                inputs { name { value: "a" } } } } }
  )pb");
  // The child is named "reader", so build() reports its inputs. It still reads "a" alone, a tensor
  // that exists only while the features are separate.
  EXPECT_FALSE(built.batch_mode);
  EXPECT_EQ(built.reader_inputs, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace schema_node_build_test
