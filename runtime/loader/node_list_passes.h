// The passes graph construction runs over its top-level node list once every node is converted:
// composite flattening, the resolution of TakeSlots feature names and the declared widths of the
// graph inputs operator nodes read. Load time only, on the loading thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/graph/graph_node.h"
#include "runtime/nodes/schema_feature.h"

namespace zyvo::rt::impl {

using NodeList = std::vector<std::unique_ptr<GraphNode>>;

// Replaces each composite node of the list by its children, one level deep: a child's input
// and output names, and the columns its attributes read (expressions, predicates, complex tree
// predicates), go through the composite's rename map (inner name -> outer name: input aliases,
// then output aliases, which win; pairs of equal names add nothing). Tensor references and
// TakeSlots names stay. A nested composite moves up as a node, its own children untouched; the
// outer side of its aliases is renamed with its input and output names.
NodeList flatten_composites(NodeList nodes);

// With at least one feature: every "TakeSlots" operator node of the list whose "names" are
// STRINGS gets "indices" (INTS, the features' columns in the same order) instead. An unknown name
// throws std::runtime_error "TakeSlots: unknown feature name '<name>'". Without features, nothing.
void resolve_take_slots_names(NodeList& nodes, const std::vector<SchemaFeature>& features);

// Gives every operator node of the list the widths the model declares for the graph inputs it
// reads by name (OperatorNode::input_widths), in list order: once a node writes a name, that
// name holds the node's value, not the input, for the nodes after it. `declared`: the declared
// width of each graph input whose shape gives one.
void note_declared_input_widths(NodeList& nodes, std::unordered_map<std::string, int64_t> declared);

}  // namespace zyvo::rt::impl
