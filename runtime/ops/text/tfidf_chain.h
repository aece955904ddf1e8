// TfIdfChainNode: a Tokenizer, the CountVectorizer over its tokens and the TfIdfTransformer over
// the counts (and the Normalizer of the weighted counts, where one follows), run as one node in
// one pass over each row's words, where no other node reads the token matrix, the counts (or the
// weighted counts) and the model does not answer them (simplify_text_nodes builds it at load).
// Each word is lower-cased and looked up once, and a row's weighted (and normalised) counts are
// written where they fall: neither the token matrix nor the count matrix is made, nor the
// weighted one before it is normalised. Every answer and every
// refusal of the three nodes' checks is theirs, with their messages, bit for bit; what is not made
// is not judged (the token matrix's width against the block budget). Immutable after load; runs
// on any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"
#include "runtime/ops/operator_node.h"

namespace zyvo::rt::impl {

class TfIdfChainNode : public GraphNode {
 public:
  // The nodes, one after another, each of one input and one output, the counter reading the
  // tokenizer's output, the weigher the counter's and the normalizer (may be null) the weigher's.
  // The node reads the tokenizer's input and writes the last one's output.
  TfIdfChainNode(std::unique_ptr<OperatorNode> tokenizer, std::unique_ptr<OperatorNode> counter,
                 std::unique_ptr<OperatorNode> weigher, std::unique_ptr<OperatorNode> normalizer);

  Status execute(ValueStore& store, int n) const override;
  // The last one's law over the one's before it, each for what it reads.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;
  // The one dense value it makes: as wide as the vocabulary, as the counter's.
  uint64_t fixed_row_bytes(const ConstantMap& constants) const override;
  // The nodes' tables, in their order.
  std::vector<std::string> attribute_references() const override;

 private:
  std::unique_ptr<OperatorNode> tokenizer_;
  std::unique_ptr<OperatorNode> counter_;
  std::unique_ptr<OperatorNode> weigher_;
  std::unique_ptr<OperatorNode> normalizer_;
};

}  // namespace zyvo::rt::impl
