#include "runtime/ops/text/text_graph.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "runtime/graph/name_readers.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/operator_node.h"
#include "runtime/ops/text/tfidf_chain.h"

namespace zyvo::rt::impl {
namespace {

using NodeList = std::vector<std::unique_ptr<GraphNode>>;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The node as operator `op` of `domain` of one input and one output, else null.
OperatorNode* single_operator(GraphNode& node, const char* domain, const char* op) {
  auto* operator_node = dynamic_cast<OperatorNode*>(&node);
  if (operator_node == nullptr || operator_node->domain != domain || operator_node->op != op ||
      operator_node->inputs.size() != 1 || operator_node->outputs.size() != 1) {
    return nullptr;
  }
  return operator_node;
}

OperatorNode* text_operator(GraphNode& node, const char* op) {
  return single_operator(node, "zyvo.text", op);
}

// Whether `node` writes `name` as a token matrix of compact rows: each row's tokens at its start,
// none empty, as wide as its longest row.
bool writes_compact_tokens(GraphNode& node, const std::string& name) {
  auto* op = dynamic_cast<OperatorNode*>(&node);
  if (op == nullptr || op->domain != "zyvo.text" || op->inputs.empty() || op->outputs.empty() ||
      op->outputs[0] != name) {
    return false;
  }
  if (op->op == "Tokenizer" || op->op == "NGram" || op->op == "StopWordsRemover") return true;
  return op->op == "RegexTokenizer" && attr_i(op->attrs, "min_token_length", 1) >= 1;
}

bool is_unit_ngram(const OperatorNode& ngram) {
  return std::max(attr_i(ngram.attrs, "n_min", 2), 1) == 1 && attr_i(ngram.attrs, "n_max", 2) == 1;
}

bool writes(const GraphNode& node, const std::string& name) { return contains(node.outputs, name); }

// Where the nodes after `at` read `from` as an input while it holds the value node `at` wrote,
// to be read as `to` instead: null when one reads it otherwise, or after `to` is written again.
std::optional<std::vector<std::pair<size_t, size_t>>> reads_to_rename(NodeList& nodes, size_t at,
                                                                      const std::string& from,
                                                                      const std::string& to) {
  std::vector<std::pair<size_t, size_t>> reads;
  bool to_written = false;
  for (size_t k = at + 1; k < nodes.size(); ++k) {
    GraphNode& node = *nodes[k];
    if (contains(attribute_reads(node), from)) return std::nullopt;
    for (size_t m = 0; m < node.inputs.size(); ++m) {
      if (node.inputs[m] != from) continue;
      if (to_written) return std::nullopt;
      reads.emplace_back(k, m);
    }
    // A node reads before it writes: past a new value of `from`, its reads are of that one.
    if (writes(node, from)) break;
    to_written = to_written || writes(node, to);
  }
  return reads;
}

// Drops each NGram of sizes 1 to 1 whose token matrix is compact, the nodes after it reading that
// matrix instead of its output.
void drop_unit_ngrams(NodeList& nodes, const std::vector<std::string>& kept) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const OperatorNode* ngram = text_operator(*nodes[i], "NGram");
    if (ngram == nullptr || !is_unit_ngram(*ngram)) continue;
    const std::string tokens = ngram->inputs[0];
    const std::string grams = ngram->outputs[0];
    if (contains(kept, grams)) continue;
    // The value it reads: what the last node before it to write that name wrote.
    size_t writer = i;
    while (writer > 0 && !writes(*nodes[writer - 1], tokens)) --writer;
    if (writer == 0 || !writes_compact_tokens(*nodes[writer - 1], tokens)) continue;
    if (grams != tokens) {
      const auto reads = reads_to_rename(nodes, i, grams, tokens);
      if (!reads) continue;
      for (const auto& [k, m] : *reads) nodes[k]->inputs[m] = tokens;
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
    --i;
  }
}

std::unique_ptr<OperatorNode> taken(std::unique_ptr<GraphNode>& node) {
  return std::unique_ptr<OperatorNode>(static_cast<OperatorNode*>(node.release()));
}

// Makes one TfIdfChainNode of each Tokenizer, CountVectorizer and TfIdfTransformer one after
// another, with the Normalizer after them where there is one, whose values only the next of them
// reads.
void fuse_tfidf_chains(NodeList& nodes, const std::vector<std::string>& kept) {
  for (size_t i = 0; i + 2 < nodes.size(); ++i) {
    OperatorNode* tokenizer = text_operator(*nodes[i], "Tokenizer");
    OperatorNode* counter = text_operator(*nodes[i + 1], "CountVectorizer");
    OperatorNode* weigher = text_operator(*nodes[i + 2], "TfIdfTransformer");
    if (tokenizer == nullptr || counter == nullptr || weigher == nullptr) continue;
    const std::string& tokens = tokenizer->outputs[0];
    const std::string& counts = counter->outputs[0];
    if (counter->inputs[0] != tokens || weigher->inputs[0] != counts ||
        !read_once_unkept(nodes, tokens, kept) || !read_once_unkept(nodes, counts, kept)) {
      continue;
    }
    OperatorNode* normalizer = i + 3 < nodes.size()
                                   ? single_operator(*nodes[i + 3], "zyvo.feature", "Normalizer")
                                   : nullptr;
    if (normalizer != nullptr && (normalizer->inputs[0] != weigher->outputs[0] ||
                                  !read_once_unkept(nodes, weigher->outputs[0], kept))) {
      normalizer = nullptr;
    }
    const size_t fused = normalizer != nullptr ? 4 : 3;
    auto chain =
        std::make_unique<TfIdfChainNode>(taken(nodes[i]), taken(nodes[i + 1]), taken(nodes[i + 2]),
                                         normalizer != nullptr ? taken(nodes[i + 3]) : nullptr);
    nodes[i] = std::move(chain);
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                nodes.begin() + static_cast<std::ptrdiff_t>(i + fused));
  }
}

}  // namespace

void simplify_text_nodes(std::vector<std::unique_ptr<GraphNode>>& nodes,
                         const std::vector<std::string>& answered,
                         const std::vector<std::string>& function_columns) {
  // What the model answers and what its user functions read keep their values.
  const std::vector<std::string> kept = kept_names(answered, function_columns);
  drop_unit_ngrams(nodes, kept);
  fuse_tfidf_chains(nodes, kept);
}

}  // namespace zyvo::rt::impl
