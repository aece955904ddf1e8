// Bounds on operator nodes that their attributes and their lists of inputs and outputs alone fix,
// checked while the model loads, so that no model loads and then fails every request for a reason
// its file already held.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/expr/attr_value.h"

namespace zyvo::rt::impl {

// Refuses, with std::runtime_error "zyvo: node '<name>': " and the operator's own message, a node
// that would fail every run that reaches it:
// - "zyvo.text/HashingVectorizer" whose "num_features" (read as the operator reads it) is below 1,
//   or whose output row of 4-byte cells would take more than the model's budget for dense forms
//   (LoadLimits::dense_form_budget);
// - "zyvo.text/RegexReplace" without a pattern or with one that does not compile, and
//   "zyvo.text/RegexTokenizer" (with inputs and outputs) whose pattern does not compile;
// - "zyvo.text/CountVectorizer", "TfIdfTransformer" and "Word2Vec" (with inputs and outputs)
//   without the attribute of a table they read ("vocabulary", "idf", "embeddings");
// - "zyvo.ml/KNN" (with inputs and outputs) without "train_features" or "train_targets", or that
//   gives class probabilities for an "n_classes" below 1;
// - "zyvo.feature/KNNImputer" (with inputs and outputs) without "train_features";
// - "zyvo.core/Derive" and "zyvo.functions/Compute" without an "expr" expression;
// - "zyvo.core/Reshape" (with inputs and outputs) whose two "new_shape" entries infer both
//   dimensions, infer one beside a 0 or, inferring none, give a negative one, and
//   "zyvo.core/Split" whose "sections" give an output a negative width;
// - "zyvo.core/SAMMEVote" (with inputs and outputs) whose "n_classes" exceeds 1,048,576;
// - "zyvo.core/SelectByPrimarySecondaryScore" with fewer than two inputs or no output.
// Other nodes pass.
void check_operator_bounds(const std::string& node_name, const std::string& domain,
                           const std::string& op, const AttrMap& attrs, size_t n_inputs,
                           size_t n_outputs);

}  // namespace zyvo::rt::impl
