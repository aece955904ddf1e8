// The feature-schema node of a model file and the batch wiring around it: which nodes read the
// one matrix of all features instead of one value per feature. Used by graph construction while
// a model loads, on the loading thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_node.h"
#include "runtime/graph/user_function.h"
#include "runtime/nodes/model_schema_node.h"

namespace zyvo::rt::impl {

// The node of a schema with at least one feature: its compiled features, and batch mode (batch
// name source + "__batch__") when feature k reads column k of one common source, for every k.
std::unique_ptr<ModelSchemaNode> build_schema_node(const zyvo::ModelSchema& schema);

// Rewires, in batch mode, each node whose input names are exactly the feature names in feature
// order to read the batch value alone (except a one-hot node with one group per input); settle()
// undoes all of it where another reader needs the per-feature names. Holds plain pointers to the
// rewired nodes: the list that owns them must keep them (moving them is fine) until settle()
// returns.
class BatchRewiring {
 public:
  explicit BatchRewiring(ModelSchemaNode& schema);

  // Applies to one freshly converted top-level node.
  void rewire(GraphNode& node);

  // Keeps batch mode only when, in the final node list, nothing but the rewired nodes' inputs
  // reads a feature name: no other node input, attribute column or tensor reference, no user
  // function, no declared output. Otherwise the schema node cleans per feature and the rewired
  // nodes get their names back, so every reader finds its value.
  void settle(const std::vector<std::unique_ptr<GraphNode>>& nodes,
              const std::vector<std::string>& output_names, const UserFunctionMap& functions);

 private:
  ModelSchemaNode& schema_;
  std::unordered_map<std::string, size_t> position_;
  std::unordered_map<const GraphNode*, std::vector<std::string>> original_inputs_;
};

}  // namespace zyvo::rt::impl
