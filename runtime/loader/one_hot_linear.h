// A one-hot encoder whose indicators only a linear model body reads, run as one node that scores
// each row from the columns of its ones (the common encoder-into-logistic-regression pipeline):
// the indicator matrix, rows x categories of mostly zeros, is never made, cleared or multiplied.
// Every answer is the two nodes' bit for bit, and every refusal theirs with their messages, but
// for the bound on the indicators' elements: what is not made is not judged.
// Immutable after load; runs on any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"
#include "runtime/models/linear/linear_node.h"
#include "runtime/nodes/one_hot_node.h"

namespace zyvo::rt::impl {

class OneHotLinearNode : public GraphNode {
 public:
  // The encoder of one output, which the body reads as its one input, the body's features as
  // many as the encoder's columns and its coefficients finite (LinearScorer::exact_for_ones).
  // The node reads the encoder's inputs and writes the body's outputs.
  OneHotLinearNode(std::unique_ptr<OHENode> encoder, std::unique_ptr<LinearNode> body);

  Status execute(ValueStore& store, int n) const override;
  // The body's law over the encoder's.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
  // The body's scores and the columns of a row's ones, where the encoder made its indicators.
  uint64_t fixed_row_bytes(const ConstantMap& constants) const override;
  // The two nodes' work, the body reading what the encoder brings, with the run of each block of
  // the node the list no longer holds: what the load counted for them.
  NodeWork run_work(const WorkReads& reads) const override;

 private:
  std::unique_ptr<OHENode> encoder_;
  std::unique_ptr<LinearNode> body_;
};

// Makes one OneHotLinearNode of each one-hot encoder the list's next node, a linear body, reads
// as the OneHotLinearNode constructor asks, where nothing else reads the indicators and the model
// neither answers them (`answered`) nor lets its user functions read them (`function_columns`).
// Load time only.
void fuse_one_hot_linear_bodies(std::vector<std::unique_ptr<GraphNode>>& nodes,
                                const std::vector<std::string>& answered,
                                const std::vector<std::string>& function_columns);

}  // namespace zyvo::rt::impl
