// Load-time simplifications of a model's top-level node list for its text nodes, which keep every
// answer and cost less:
//  1. An NGram of sizes 1 to 1 over a token matrix whose rows are compact (what a Tokenizer, an
//     NGram, a StopWordsRemover or a RegexTokenizer of min_token_length 1 or more wrote) gives
//     that matrix again: the nodes after it read the matrix itself, and the NGram goes, so that
//     its tokens are never copied.
//  2. A Tokenizer, a CountVectorizer over its tokens and a TfIdfTransformer over the counts, one
//     after another (with the Normalizer of the weighted counts after them, where there is one),
//     become one TfIdfChainNode where no other node reads the values between them and the model
//     does not answer them.
// What a simplification leaves out is not made, so not judged against the block budget either.
// Load time only, on the loading thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

// `answered`: the names of the model's declared outputs; `function_columns`: the values the
// model's user functions read from their caller's scope.
void simplify_text_nodes(std::vector<std::unique_ptr<GraphNode>>& nodes,
                         const std::vector<std::string>& answered,
                         const std::vector<std::string>& function_columns);

}  // namespace zyvo::rt::impl
