// The frame of the single-output tree-ensemble regressor that benchmark drivers fill with trees:
// a float32 input "x" of `features` columns, a float32 output "y" of one column, and one node
// "forest" that sums its trees. Returns the node's empty ensemble.
#pragma once

#include "proto/zyvo.pb.h"

namespace zyvo::bench {

inline zyvo::TreeEnsemble* add_forest_node(zyvo::ZYVOModel& model, int features) {
  auto* input = model.add_inputs();
  input->set_name("x");
  input->mutable_type()->set_dtype(zyvo::FLOAT32);
  input->mutable_type()->add_shape(-1);
  input->mutable_type()->add_shape(features);
  auto* output = model.add_outputs();
  output->set_name("y");
  output->mutable_type()->set_dtype(zyvo::FLOAT32);
  output->mutable_type()->add_shape(-1);
  output->mutable_type()->add_shape(1);
  zyvo::Node* node = model.add_nodes();
  node->set_name("forest");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("y");
  zyvo::TreeEnsemble* ensemble = node->mutable_tree_ensemble();
  ensemble->set_aggregation(zyvo::TreeEnsemble::SUM);
  return ensemble;
}

}  // namespace zyvo::bench
