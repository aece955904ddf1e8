// Conversion of tree and tree-ensemble bodies: how the file's lists, enums and tensors become
// the flat model, the output count and the precision of the engine.
#include "runtime/loader/bodies/tree_conversion.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/models/tree/tree_ensemble_node.h"

namespace zyvo::rt::impl {
namespace tree_conversion_test {
namespace {

// A parse error is recorded by EXPECT and not ASSERT, because gtest's fatal assertions need a
// function that returns void. The test therefore goes on with whatever was parsed, and the text in
// the report shows which input was wrong.
zyvo::Node parse_node(const std::string& text) {
  zyvo::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &node)) << text;
  return node;
}

// Like parse_node, but for a bare tree, which the tests pass to convert_flat_tree_input without a
// node around it.
zyvo::Tree parse_tree(const std::string& text) {
  zyvo::Tree tree;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &tree)) << text;
  return tree;
}

// Through the loader's dispatch by body kind, as a model load converts it.
std::unique_ptr<GraphNode> convert(const zyvo::Node& node, const DenseEntryMap& entries) {
  ConstantMap constants;
  return convert_node_impl(node, constants, entries);
}

// Serves single trees and ensembles alike, since both convert to a TreeEnsembleNode; another node
// type throws std::bad_cast. The engine belongs to the node and must not be used after it.
const TreeEnsembleNode::Impl& engine_of(const GraphNode& node) {
  return dynamic_cast<const TreeEnsembleNode&>(node).impl();
}

TEST(TreeConvertTest, PerNodeListsAndTheirDefaults) {
  const DenseEntryMap no_entries;
  // The lists differ in length on purpose: num_nodes alone sets the size of the per-node results,
  // so shorter lists are filled with defaults and longer ones are cut. Node 1 is a LEAF that still
  // has a split feature, an operator, a threshold and children in the lists, and these must be
  // dropped.
  const FlatTree<double> tree = convert_flat_tree_input(parse_tree(R"(
      num_nodes: 6
      node_kind: [BRANCH, LEAF, NODE_KIND_UNSPECIFIED, BRANCH, BRANCH]
      split_feature: [0, 7, 1, 2, 3]
      split_op: [SPLIT_OP_UNSPECIFIED, LESS_OR_EQUAL, 12, IS_MISSING]
      split_threshold { tensor { float32_data { values: [0.5, 9, 1.5, 2.5] } } }
      children_index: [1, 2, 3, 4, 5]
      children_offset: [0, 0, 2, 4, 3]
      children_count: [2, 2, 2, 1]
      default_child: [1, 1]
      leaf_value { tensor { float32_data { values: [0, 10, 20, 30, 40, 50, 60] } } }
      category_set_offset: [3]
      category_set_count: [1, 2]
      category_set: [4, 5, 6]
      complex_predicates { node_index: 4 predicate { false_predicate {} } }
      complex_predicates { node_index: 4 }
      complex_predicates { node_index: 1 })"),
                                                        no_entries);
  EXPECT_EQ(tree.num_nodes, 6);
  EXPECT_EQ(tree.leaf_width, 1);
  // A LEAF keeps no split and no children whatever the lists say; its leaf value is kept.
  // Node 5 has no entries: a leaf by its missing split feature.
  EXPECT_EQ(tree.split_feature, (std::vector<int32_t>{0, -1, 1, 2, 3, -1}));
  // The 9 belongs to leaf 1 and becomes 0; nodes 4 and 5 lie past the end of the list and get 0 as
  // well.
  EXPECT_EQ(tree.threshold, (std::vector<double>{0.5, 0, 1.5, 2.5, 0, 0}));
  // The unspecified operator of node 0 and the unknown value 12 of node 2 become LESS_THAN. The
  // LESS_OR_EQUAL in the file sits on leaf 1 and is dropped.
  EXPECT_EQ(tree.split_op,
            (std::vector<SplitOp>{SplitOp::LESS_THAN, SplitOp::LESS_THAN, SplitOp::LESS_THAN,
                                  SplitOp::IS_MISSING, SplitOp::LESS_THAN, SplitOp::LESS_THAN}));
  // Node 3: one child only; node 4: an offset without a count gives no children.
  EXPECT_EQ(tree.first_child, (std::vector<int32_t>{1, -1, 3, 5, -1, -1}));
  // Children are found by offset and count in children_index: node 2 has offset 2 and count 2, so
  // its children are 3 and 4. Node 3 has offset 4 and count 1, so its first child is 5 and it has
  // no second.
  EXPECT_EQ(tree.second_child, (std::vector<int32_t>{2, -1, 4, -1, -1, -1}));
  // The file gives a node index: node 0 names node 1. Node 2 has no entry and falls back to its
  // second child, 4. Node 3 has no entry either, and no second child, so it stays at -1.
  EXPECT_EQ(tree.default_child, (std::vector<int32_t>{1, -1, 4, -1, -1, -1}));
  // Seven values for six nodes: the 60 is dropped, while leaf 1 keeps its 10.
  EXPECT_EQ(tree.leaf_value, (std::vector<double>{0, 10, 20, 30, 40, 50}));
  EXPECT_EQ(tree.category_offset, (std::vector<int32_t>{3, 0, 0, 0, 0, 0}));
  // Unlike the split fields, the category fields are not cleared for a leaf: node 1 keeps its
  // count of 2.
  EXPECT_EQ(tree.category_count, (std::vector<int32_t>{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(tree.category_set, (std::vector<int32_t>{4, 5, 6}));
  // The later predicate for node 4 wins (unset: always true); the one on leaf 1 counts nowhere.
  ASSERT_EQ(tree.complex_predicates.size(), 2u);
  // Node 4 has two entries, first a false predicate and then an unset one. at(4) throws if the key
  // is missing, so the check cannot pass by default.
  EXPECT_TRUE(std::holds_alternative<PredTrue>(tree.complex_predicates.at(4)->node));
  EXPECT_TRUE(tree.has_complex);
  EXPECT_FALSE(tree.lt_only);  // node 3 uses IS_MISSING
  EXPECT_FALSE(tree.le_only);
  EXPECT_FALSE(tree.default_is_second);  // node 0 sends missing values to its first child
}

TEST(TreeConvertTest, LeafVectorsReplaceLeafValuesAboveWidthOne) {
  // One node more than leaf_vector_index has entries, and a leaf_vector whose seventh value does
  // not complete a row of three.
  const FlatTree<double> tree = convert_flat_tree_input(parse_tree(R"(
      num_nodes: 3
      leaf_width: 3
      leaf_value { tensor { float32_data { values: [7, 7, 7] } } }
      leaf_vector { tensor { float32_data { values: [1, 2, 3, 4, 5, 6, 8] } } }
      leaf_vector_index: [-1, 0])"),
                                                        {});
  EXPECT_EQ(tree.leaf_width, 3);
  // Above width one the scalar leaf values are not kept, even though the file has one for each
  // node.
  EXPECT_TRUE(tree.leaf_value.empty());
  // The list is copied whole, including the surplus 8; it is not cut to full rows.
  EXPECT_EQ(tree.leaf_vector, (std::vector<double>{1, 2, 3, 4, 5, 6, 8}));
  // The index selects a row of leaf_vector, so node 1 uses row 0. Node 2 has no entry and gets -1,
  // meaning no row.
  EXPECT_EQ(tree.leaf_vector_index, (std::vector<int32_t>{-1, 0, -1}));
  const FlatTree<double> narrow =
      convert_flat_tree_input(parse_tree("num_nodes: 1 leaf_width: -4"), {});
  // A width below one is raised to one, and the tree then uses scalar leaf values, with 0 for the
  // node that has none in the file.
  EXPECT_EQ(narrow.leaf_width, 1);
  EXPECT_EQ(narrow.leaf_value, (std::vector<double>{0}));
}

TEST(TreeConvertTest, EnsembleFieldsOutputsAndPrecision) {
  zyvo::Tensor entry;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "type { dtype: FLOAT64 } float64_data { values: [0.25] }", &entry));
  // The map points at the tensor above and does not copy it, so the tensor must outlive the
  // conversions in the loop.
  const DenseEntryMap entries = {{"double_leaves", &entry}};
  const std::string leaf =
      "trees { num_nodes: 1 leaf_value { tensor { float32_data { values: [1] } } } } ";
  const std::string wide =
      "trees { num_nodes: 1 leaf_width: 3 leaf_vector { tensor { float32_data { values: [1, 2, 3] "
      "} } } "
      "leaf_vector_index: [0] } ";
  struct Case {
    const char* name;
    std::string body;
    AggregationKind aggregation;
    PostTransform post_transform;
    int n_outputs;
    DataType precision;
  };
  // The output count is the larger of the first tree's leaf width and the highest group plus one:
  // groups [0, 2] give 3 outputs although group 1 is empty and the third tree has no entry.
  // SIGMOID_BINARY turns a single output into two but leaves two groups at 2. A double tensor in
  // any tree, even a later one, makes the whole ensemble double.
  const std::vector<Case> cases = {
      {"unspecified aggregation", "aggregation: AGGREGATION_UNSPECIFIED " + leaf,
       AggregationKind::SUM, PostTransform::IDENTITY, 1, DataType::FLOAT32},
      {"sum", "aggregation: SUM " + leaf, AggregationKind::SUM, PostTransform::IDENTITY, 1,
       DataType::FLOAT32},
      {"unknown aggregation", "aggregation: 9 " + leaf, AggregationKind::SUM,
       PostTransform::IDENTITY, 1, DataType::FLOAT32},
      {"max", "aggregation: MAX " + leaf, AggregationKind::MAX, PostTransform::IDENTITY, 1,
       DataType::FLOAT32},
      {"soft vote and probit", "aggregation: SOFT_VOTE post_transform: PROBIT " + leaf,
       AggregationKind::SOFT_VOTE, PostTransform::PROBIT, 1, DataType::FLOAT32},
      {"groups make the outputs", "tree_group: [0, 2] " + leaf + leaf + leaf, AggregationKind::SUM,
       PostTransform::IDENTITY, 3, DataType::FLOAT32},
      {"first tree's width", wide + leaf, AggregationKind::SUM, PostTransform::IDENTITY, 3,
       DataType::FLOAT32},
      {"sigmoid binary over groups",
       "post_transform: SIGMOID_BINARY tree_group: [0, 1] " + leaf + leaf, AggregationKind::SUM,
       PostTransform::SIGMOID_BINARY, 2, DataType::FLOAT32},
      {"sigmoid binary over one output", "post_transform: SIGMOID_BINARY " + leaf,
       AggregationKind::SUM, PostTransform::SIGMOID_BINARY, 2, DataType::FLOAT32},
      {"no trees", "", AggregationKind::SUM, PostTransform::IDENTITY, 1, DataType::FLOAT32},
      // Only a leaf_vector holds doubles, and this tree never reads it: still double.
      {"double leaf vector",
       leaf + "trees { num_nodes: 1 leaf_vector { tensor { float64_data { values: [1] } } } }",
       AggregationKind::SUM, PostTransform::IDENTITY, 1, DataType::FLOAT64},
      // A FLOAT32 type holding float64_data counts as double.
      {"float64 data",
       "trees { num_nodes: 1 split_threshold { tensor { type { dtype: FLOAT32 } "
       "float64_data { values: [1] } } } }",
       AggregationKind::SUM, PostTransform::IDENTITY, 1, DataType::FLOAT64},
      {"double entry by reference",
       "trees { num_nodes: 1 leaf_value { tensor_ref { id: \"double_leaves\" } } }",
       AggregationKind::SUM, PostTransform::IDENTITY, 1, DataType::FLOAT64},
      // Weights and base scores do not choose the precision; an unresolvable reference is absent.
      {"double weights only",
       "tree_weights { tensor { float64_data { values: [1] } } } base_scores { tensor_ref { id: "
       "\"nowhere\" } } " +
           leaf,
       AggregationKind::SUM, PostTransform::IDENTITY, 1, DataType::FLOAT32},
      {"two base scores for sigmoid binary",
       "post_transform: SIGMOID_BINARY base_scores { tensor { float32_data { values: [1, 2] } } "
       "} " +
           leaf,
       AggregationKind::SUM, PostTransform::SIGMOID_BINARY, 2, DataType::FLOAT32},
  };
  for (const Case& c : cases) {
    // The second input is a range and so has an empty name, which the check on the inputs below
    // expects.
    const auto node = convert(parse_node("name: \"n\" inputs { name { value: \"a\" } } inputs { "
                                         "range {} } outputs { name: \"o\" } "
                                         "tree_ensemble { " +
                                         c.body + "}"),
                              entries);
    const auto& engine = engine_of(*node);
    EXPECT_EQ(engine.dtype(), c.precision) << c.name;
    EXPECT_EQ(engine.n_outputs(), c.n_outputs) << c.name;
    // Every tree in the table is a single leaf, so no split reads a feature.
    EXPECT_EQ(engine.n_features(), 0) << c.name;
    EXPECT_EQ(node->name, "n");
    EXPECT_EQ(node->inputs, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(node->outputs, (std::vector<std::string>{"o"}));
    // A generic lambda, because the float and double models are different types that share these
    // two fields.
    auto check = [&](const auto& model) {
      EXPECT_EQ(model.aggregation, c.aggregation) << c.name;
      EXPECT_EQ(model.post_transform, c.post_transform) << c.name;
    };
    // The branch follows the expected precision, not the reported one. If the engine was built in
    // the other precision, the cast throws and the test fails.
    if (c.precision == DataType::FLOAT64) {
      check(dynamic_cast<const TreeEnsembleImplT<double>&>(engine).model());
    } else {
      check(dynamic_cast<const TreeEnsembleImplT<float>&>(engine).model());
    }
  }
}

TEST(TreeConvertTest, SingleTreeBody) {
  struct Case {
    const char* name;
    std::string body;
    int n_outputs;
    DataType precision;
  };
  // The second row has a FLOAT64 type and no values at all: the declared type alone is enough to
  // choose double. The last row takes its two outputs from leaf_width, as an ensemble does from
  // its first tree.
  const std::vector<Case> cases = {
      {"float", "num_nodes: 1 leaf_value { tensor { float32_data { values: [2] } } }", 1,
       DataType::FLOAT32},
      {"double threshold", "num_nodes: 1 split_threshold { tensor { type { dtype: FLOAT64 } } }", 1,
       DataType::FLOAT64},
      {"double leaf value", "num_nodes: 1 leaf_value { tensor { float64_data { values: [2] } } }",
       1, DataType::FLOAT64},
      // A single tree does not look at its leaf_vector for the precision.
      {"double leaf vector", "num_nodes: 1 leaf_vector { tensor { float64_data { values: [2] } } }",
       1, DataType::FLOAT32},
      {"wide",
       "num_nodes: 1 leaf_width: 2 leaf_vector { tensor { float32_data { values: [2, 3] } } } "
       "leaf_vector_index: [0]",
       2, DataType::FLOAT32},
  };
  for (const Case& c : cases) {
    // This node has no inputs, so the conversion itself does not require one.
    const auto node =
        convert(parse_node("name: \"t\" outputs { name: \"y\" } tree { " + c.body + " }"), {});
    // The engine is the same kind that an ensemble gets, so precision and outputs can be read in
    // the same way.
    EXPECT_EQ(engine_of(*node).dtype(), c.precision) << c.name;
    EXPECT_EQ(engine_of(*node).n_outputs(), c.n_outputs) << c.name;
  }
}

}  // namespace
}  // namespace tree_conversion_test
}  // namespace zyvo::rt::impl
