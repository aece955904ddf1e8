/*
 * Walks a model's inputs, outputs, feature sources and node tree once, in the constructor, and
 * sorts the names it meets into sets; the queries afterwards are plain set lookups. The sets are
 * split by whether the reading node sees the model's inputs, because a declared input hides a
 * constant only from such nodes.
 */
#include "runtime/loader/constant_reads.h"

#include <algorithm>

#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"

namespace zyvo::rt::impl {

namespace {

// Whether the node's operator reads the table of `attribute` through its stored cells.
bool reads_stored_cells(const zyvo::Node& node, const std::string& attribute) {
  // A node with a body is not run through the registry, so its tensor references count as dense
  // reads whatever its operator name says.
  if (node.body_case() != zyvo::Node::BODY_NOT_SET) return false;
  const OperatorEntry* entry = OperatorRegistry::instance().entry(node.domain(), node.op());
  if (entry == nullptr) return false;
  const std::vector<std::string>& tables = entry->stored_tables;
  return std::find(tables.begin(), tables.end(), attribute) != tables.end();
}

}  // namespace

ConstantReads::ConstantReads(const zyvo::ZYVOModel& model) {
  // Has to come before collect, which looks up each operator's stored tables; an operator not yet
  // registered would count as a dense reader.
  register_builtin_operators();
  for (const zyvo::InputSpec& input : model.inputs()) inputs_.insert(input.name());
  for (const zyvo::OutputSpec& output : model.outputs()) outputs_.insert(output.name());
  for (const zyvo::Feature& feature : model.model_schema().features()) {
    model_scope_.insert(feature.source());
  }
  collect(model.nodes(), 0);
}

bool ConstantReads::may_read(const std::string& name) const {
  // Checked before the inputs, which cannot hide a name here. With an input and a constant both
  // called x, a read at depth 1 gives false and one at depth 2 gives true.
  if (own_scope_.count(name) != 0) return true;
  return inputs_.count(name) == 0 && model_scope_.count(name) != 0;
}

// Top-level composites are flattened, so their children (depth 1) run in the model's scope.
void ConstantReads::collect(const google::protobuf::RepeatedPtrField<zyvo::Node>& nodes,
                            int depth) {
  auto& scope = depth <= 1 ? model_scope_ : own_scope_;
  auto& inner = depth + 1 <= 1 ? model_scope_ : own_scope_;
  for (const zyvo::Node& node : nodes) {
    // A range or an unset input reads the empty name, which no constant has.
    for (const zyvo::NodeInput& input : node.inputs()) {
      if (input.has_name()) scope.insert(input.name().value());
    }
    for (const zyvo::Attribute& attribute : node.attributes()) {
      if (!attribute.has_tensor_ref()) continue;
      (reads_stored_cells(node, attribute.name()) ? stored_ : scope)
          .insert(attribute.tensor_ref().id());
    }
    if (!node.has_composite()) continue;
    for (const auto* aliases :
         {&node.composite().input_aliases(), &node.composite().output_aliases()}) {
      for (const zyvo::NameAlias& alias : *aliases) {
        for (const std::string* name : {&alias.from_name(), &alias.to_name()}) {
          // Both ends of an alias are recorded on both sides of the composite's boundary; for a
          // composite at depth 1 that means the model's scope and the nested one.
          scope.insert(*name);
          inner.insert(*name);
        }
      }
    }
    collect(node.composite().nodes(), depth + 1);
  }
}

}  // namespace zyvo::rt::impl
