/*
 * Builds the feature-schema node and decides whether its features travel as one matrix or as one
 * value each. build_schema_node proposes batch mode from the features' sources and indexes,
 * BatchRewiring::rewire points matching nodes at the batch value and keeps their old inputs, and
 * settle looks for other readers in the finished graph. If it finds one, it takes the whole
 * proposal back, so rewire must have seen its nodes before settle runs.
 */
#include "runtime/loader/schema_node_build.h"

#include <string>
#include <utility>

#include "runtime/expr/column_rename.h"
#include "runtime/loader/feature_compilation.h"
#include "runtime/nodes/one_hot_node.h"
#include "runtime/ops/operator_node.h"

namespace zyvo::rt::impl {

std::unique_ptr<ModelSchemaNode> build_schema_node(const zyvo::ModelSchema& schema) {
  auto node = std::make_unique<ModelSchemaNode>();
  for (const zyvo::Feature& feature : schema.features()) compile_feature(feature, node->features);
  const auto& features = node->features;
  // A schema without features is never a batch, which also keeps the reads of features[0] in
  // range.
  bool batch = !features.empty();
  for (size_t k = 0; batch && k < features.size(); ++k) {
    batch =
        features[k].source == features[0].source && features[k].index == static_cast<int64_t>(k);
  }
  node->batch_mode = batch;
  if (batch) node->batch_name = features[0].source + "__batch__";
  return node;
}

BatchRewiring::BatchRewiring(ModelSchemaNode& schema) : schema_(schema) {
  if (!schema_.batch_mode) return;
  for (size_t k = 0; k < schema_.features.size(); ++k) {
    // A repeated name keeps its last position. With features {a, a}, `a` stands at 1, so a node
    // reading {a, a} fails rewire's test at input 0 and keeps its inputs.
    position_.insert_or_assign(schema_.features[k].name, k);
  }
}

void BatchRewiring::rewire(GraphNode& node) {
  if (!schema_.batch_mode || node.inputs.empty()) return;
  // A one-hot node with several inputs encodes one group per input: one matrix is not the same.
  if (const auto* one_hot = dynamic_cast<const OHENode*>(&node); one_hot && one_hot->multi_input) {
    return;
  }
  if (node.inputs.size() != schema_.features.size()) return;
  for (size_t k = 0; k < node.inputs.size(); ++k) {
    const auto it = position_.find(node.inputs[k]);
    if (it == position_.end() || it->second != k) return;
  }
  // The names are moved out first and the list is then assigned anew; settle needs them to restore
  // the node.
  original_inputs_.emplace(&node, std::move(node.inputs));
  node.inputs = {schema_.batch_name};
}

void BatchRewiring::settle(const std::vector<std::unique_ptr<GraphNode>>& nodes,
                           const std::vector<std::string>& output_names,
                           const UserFunctionMap& functions) {
  if (!schema_.batch_mode) return;
  bool read_elsewhere = false;
  auto note = [&](const std::string& name) {
    if (position_.count(name) > 0) read_elsewhere = true;
    return name;
  };
  for (const auto& node : nodes) {
    if (node.get() == &schema_) continue;
    // A rewired node now lists only the batch name, so its inputs are skipped, but its attributes
    // are still searched below.
    if (original_inputs_.count(node.get()) == 0) {
      for (const std::string& input : node->inputs) note(input);
    }
    node->rewrite_attribute_columns(note);  // keeps every name: only looks
    if (const auto* op = dynamic_cast<const OperatorNode*>(node.get())) {
      for (const auto& [key, attr] : op->attrs) {
        if (attr.kind == AttrKind::TENSOR_REF) note(attr.tensor_ref);
      }
    }
  }
  for (const std::string& output : output_names) note(output);
  for (const auto& [function_name, function] : functions) rename_expr_columns(function.body, note);
  if (!read_elsewhere) return;

  // The schema's mode and the nodes' inputs have to change together: a node left on the batch name
  // would look for a value the schema no longer makes.
  schema_.batch_mode = false;
  schema_.batch_name.clear();
  for (const auto& node : nodes) {
    const auto it = original_inputs_.find(node.get());
    if (it != original_inputs_.end()) node->inputs = it->second;
  }
}

}  // namespace zyvo::rt::impl
