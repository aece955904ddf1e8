/*
 * Runs a one-hot encoder and the linear body that reads it as a single node, in which the body
 * scores from the columns of each row's ones. fuse_one_hot_linear_bodies finds neighbouring pairs
 * that qualify and puts a OneHotLinearNode, owning both, in their place. Its remaining methods
 * answer for the pair by asking the encoder first and feeding that answer to the body.
 */
#include "runtime/loader/one_hot_linear.h"

#include <algorithm>
#include <utility>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/name_readers.h"
#include "runtime/graph/run_work.h"

namespace zyvo::rt::impl {

OneHotLinearNode::OneHotLinearNode(std::unique_ptr<OHENode> encoder,
                                   std::unique_ptr<LinearNode> body)
    : encoder_(std::move(encoder)), body_(std::move(body)) {
  // Read through the members, since the constructor's parameters have been moved from. The name
  // that linked the two nodes appears in neither list.
  inputs = encoder_->inputs;
  outputs = body_->outputs;
  name = encoder_->name + ", " + body_->name;
}

Status OneHotLinearNode::execute(ValueStore& store, int n) const {
  encoder_->with_columns_of_ones(store, n, [&](const int32_t* columns, const int32_t* starts) {
    body_->execute_ones(store, columns, starts, n);
  });
  return Status();
}

std::optional<RowLaw> OneHotLinearNode::output_law(size_t k, const NodeReads& reads) const {
  NodeReads encoder_reads = reads;
  // The encoder has one output, however many the fused node has, and its law is the body's only
  // input.
  encoder_reads.outputs = 1;
  NodeReads body_reads;
  body_reads.inputs = {encoder_->output_law(0, encoder_reads)};
  body_reads.function_columns = reads.function_columns;
  body_reads.outputs = outputs.size();
  return body_->output_law(k, body_reads);
}

uint64_t OneHotLinearNode::fixed_row_bytes(const ConstantMap& constants) const {
  // A row's scores (in double where the body scores in double), the columns of its ones, one a
  // group at most, and where they start.
  const uint64_t groups = encoder_->category_count.size();
  const uint64_t scores = body_->impl().dtype() == DataType::FLOAT64 ? 2 : 1;
  // With a FLOAT64 body of 8 fixed bytes a row and 3 groups, this is 2 * 8 + 4 * 4 = 32 bytes.
  return saturating_add(saturating_mul(scores, body_->fixed_row_bytes(constants)),
                        saturating_mul(saturating_add(groups, 1), sizeof(int32_t)));
}

NodeWork OneHotLinearNode::run_work(const WorkReads& reads) const {
  NodeWork encoded = encoder_->run_work(reads);
  WorkReads body_reads = reads;
  // Only the outputs are moved out; encoded.steps is still read below.
  body_reads.inputs = std::move(encoded.outputs);
  NodeWork scored = body_->run_work(body_reads);
  // The two nodes' runs of each block too, as the load counted them apart.
  const auto blocks = static_cast<uint64_t>(std::max<int64_t>(reads.blocks, 1));
  scored.steps = saturating_add(saturating_add(scored.steps, encoded.steps),
                                saturating_mul(blocks, kNodeRunSteps));
  return scored;
}

namespace {

// The cast is unchecked, so the caller must already have tested the node's type. The slot is left
// null.
template <class Node>
std::unique_ptr<Node> taken_as(std::unique_ptr<GraphNode>& node) {
  return std::unique_ptr<Node>(static_cast<Node*>(node.release()));
}

}  // namespace

void fuse_one_hot_linear_bodies(std::vector<std::unique_ptr<GraphNode>>& nodes,
                                const std::vector<std::string>& answered,
                                const std::vector<std::string>& function_columns) {
  const std::vector<std::string> kept = kept_names(answered, function_columns);
  // Written as i + 1 < size so that an empty list ends the loop at once instead of wrapping below
  // zero.
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    const auto* encoder = dynamic_cast<const OHENode*>(nodes[i].get());
    const auto* body = dynamic_cast<const LinearNode*>(nodes[i + 1].get());
    if (encoder == nullptr || body == nullptr || encoder->inputs.empty() ||
        encoder->outputs.size() != 1 || encoder->total_width < 1) {
      continue;
    }
    const std::string& indicators = encoder->outputs[0];
    // The body must read the indicators alone, have one feature for each encoder column and score
    // exactly from ones. No other node may need the indicators, nor may they be among the kept
    // names.
    if (body->inputs != std::vector<std::string>{indicators} ||
        body->impl().n_features() != encoder->total_width || !body->impl().exact_for_ones() ||
        !read_once_unkept(nodes, indicators, kept)) {
      continue;
    }
    nodes[i] = std::make_unique<OneHotLinearNode>(taken_as<OHENode>(nodes[i]),
                                                  taken_as<LinearNode>(nodes[i + 1]));
    // Removes the slot emptied by the move. The next pass starts after the fused node, so encoder,
    // linear, encoder, linear ends as two fused nodes.
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

}  // namespace zyvo::rt::impl
