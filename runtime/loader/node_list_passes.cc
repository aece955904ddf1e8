/*
 * Rewrites the list of converted nodes in three separate passes. Flattening consumes the list and
 * returns a new one in which children stand where their composite stood, under outer names; the
 * other two change operator nodes in place. Those two look only at the nodes of the list itself,
 * so an operator inside a composite is reached only if flattening ran before them.
 */
#include "runtime/loader/node_list_passes.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "runtime/nodes/composite_node.h"
#include "runtime/ops/operator_node.h"

namespace zyvo::rt::impl {

namespace {

using RenameMap = std::unordered_map<std::string, std::string>;

// Input aliases are stored as (outer, inner) and output aliases as (inner, outer), hence the
// swapped arguments of the first loop. Input alias (x, a) with output alias (b, y) gives a to x
// and b to y; a further output alias (a, z) would replace the first entry.
RenameMap rename_map_of(const CompositeNode& composite) {
  RenameMap map;
  for (const auto& [from, to] : composite.input_aliases) {
    if (from != to) map.insert_or_assign(to, from);
  }
  for (const auto& [from, to] : composite.output_aliases) {
    if (from != to) map.insert_or_assign(from, to);
  }
  return map;
}

// Each name is looked up once and the result is not looked up again, so a map that swaps a and b
// works: a becomes b and stays b.
void rename_all(std::vector<std::string>& names, const RenameMap& map) {
  for (std::string& name : names) {
    const auto it = map.find(name);
    if (it != map.end()) name = it->second;
  }
}

// A nested composite that moves up: the outer side of its aliases (input from-names, output
// to-names) names the same values as its own input and output names, so it is renamed with them;
// otherwise an alias would stop matching the input it was written for.
void rename_outer_alias_sides(CompositeNode& nested, const RenameMap& map) {
  auto renamed = [&map](std::string& name) {
    const auto it = map.find(name);
    if (it != map.end()) name = it->second;
  };
  for (auto& alias : nested.input_aliases) renamed(alias.first);
  for (auto& alias : nested.output_aliases) renamed(alias.second);
}

}  // namespace

NodeList flatten_composites(NodeList nodes) {
  NodeList flat;
  flat.reserve(nodes.size());
  for (auto& node : nodes) {
    auto* composite = dynamic_cast<CompositeNode*>(node.get());
    if (composite == nullptr) {
      flat.push_back(std::move(node));
      continue;
    }
    const RenameMap map = rename_map_of(*composite);
    // Children go to `flat` in their own order, and the outer loop does not visit `flat`, so a
    // nested composite among them is not opened.
    for (auto& child : composite->nodes) {
      rename_all(child->inputs, map);
      rename_all(child->outputs, map);
      if (auto* nested = dynamic_cast<CompositeNode*>(child.get())) {
        rename_outer_alias_sides(*nested, map);
      }
      if (!map.empty()) {
        child->rewrite_attribute_columns([&map](const std::string& name) {
          const auto it = map.find(name);
          return it == map.end() ? name : it->second;
        });
      }
      flat.push_back(std::move(child));
    }
    node.reset();  // the composite, left without children
  }
  return flat;
}

void resolve_take_slots_names(NodeList& nodes, const std::vector<SchemaFeature>& features) {
  if (features.empty()) return;
  std::unordered_map<std::string, int32_t> index_of;
  // When two features share a name, the later one's index is used.
  for (const SchemaFeature& feature : features)
    index_of.insert_or_assign(feature.name, feature.index);
  for (auto& node : nodes) {
    auto* op = dynamic_cast<OperatorNode*>(node.get());
    if (op == nullptr || op->op != "TakeSlots") continue;
    const auto names = op->attrs.find("names");
    if (names == op->attrs.end() || names->second.kind != AttrKind::STRINGS) continue;
    AttrVal indices;
    indices.kind = AttrKind::INTS;
    indices.ints.reserve(names->second.strings.size());
    // With age at 0, income at 1 and city at 2, the names city, age become the indices 2, 0.
    for (const std::string& name : names->second.strings) {
      const auto it = index_of.find(name);
      if (it == index_of.end()) {
        throw std::runtime_error("TakeSlots: unknown feature name '" + name + "'");
      }
      indices.ints.push_back(it->second);
    }
    // Erased only now because the loop above reads the strings through this iterator.
    op->attrs.erase(names);
    op->attrs.insert_or_assign("indices", std::move(indices));
  }
}

void note_declared_input_widths(NodeList& nodes,
                                std::unordered_map<std::string, int64_t> declared) {
  for (auto& node : nodes) {
    // Once no declared name is left, the remaining nodes keep the input_widths they had, rather
    // than getting a list of -1.
    if (declared.empty()) return;
    if (auto* op = dynamic_cast<OperatorNode*>(node.get())) {
      op->input_widths.clear();
      for (const std::string& input : op->inputs) {
        const auto it = declared.find(input);
        op->input_widths.push_back(it == declared.end() ? -1 : it->second);
      }
    }
    // Done after the node's own inputs are noted: with x declared 4 wide, a node that reads and
    // writes x notes 4, and the next reader of x notes -1.
    for (const std::string& output : node->outputs) declared.erase(output);
  }
}

}  // namespace zyvo::rt::impl
