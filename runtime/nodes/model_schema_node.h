// The feature-schema node: cleans the model's input features at the start of every graph run.
// Built by graph construction and placed first in the node list; immutable afterwards, so one
// node serves concurrent runs (each with its own value store) without a lock.
#pragma once

#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"
#include "runtime/nodes/schema_feature.h"

namespace zyvo::rt::impl {

// One value cleaned by the feature's missing, invalid and outlier policies and its domain. NaN
// marks a value that is not kept. Pure; allocates nothing.
float apply_schema(const SchemaFeature& feature, float x);

// Invariant: in batch mode every feature reads `features[0].source`, feature j its column j.
class ModelSchemaNode : public GraphNode {
 public:
  std::vector<SchemaFeature> features;  // processing order
  bool batch_mode = false;
  std::string batch_name;  // the one [n, F] value written in batch mode

  // Per feature: a text source is copied under the feature's name (unless the names are equal);
  // any other source is converted to FLOAT32 when it is not already, and its column `index`
  // cleaned into an [n, 1] value. In batch mode over a numeric source: one [n, F] value under
  // `batch_name`; over a text source: the per-feature copies, and a copy of the source under
  // `batch_name` for the nodes that read it. A source with fewer than n rows, or without the
  // feature's column, fails the run with std::runtime_error naming the feature and the source; a
  // missing source fails with the value store's message. Returns success otherwise.
  Status execute(ValueStore& store, int n) const override;
  // Every value it writes has one row per row when its source has.
  void follow_rows(RowLawScope& scope) override;
};

}  // namespace zyvo::rt::impl
