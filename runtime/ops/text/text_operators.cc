/*
 * Registers the text operators under the "zyvo.text" domain, each with its run function and a rule
 * that gives the row law of each output. A rule sees the attributes, the laws of the inputs and an
 * output index k, not tensor values. The rules defined here give no law when the operator writes
 * nothing, and an unknown one when input 0 is not row-aligned. Some entries add a check and
 * further functions.
 */
#include "runtime/ops/text/text_operators.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/row_bytes.h"
#include "runtime/ops/row_rules.h"
#include "runtime/ops/text/text_ops.h"

namespace zyvo::rt::impl {
namespace {

using Attrs = std::unordered_map<std::string, AttrVal>;

// Tested first by each rule below, so that read_law(reads, 0) is asked only when there is an input
// 0.
bool writes_nothing(const NodeReads& reads) { return reads.inputs.empty() || reads.outputs == 0; }

// Each writes its first output only.
std::optional<RowLaw> first_only(size_t k, const RowLaw& law) {
  // With two outputs, k = 0 gets the law itself and k = 1 its maybe-unwritten form.
  return k == 0 ? law : maybe_unwritten(law);
}

// Tokenizer, NGram and StopWordsRemover: a token matrix whose tokens are never empty, from the
// rows of input 0, whatever their width.
std::optional<RowLaw> token_rows(const Attrs&, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads)) return std::nullopt;
  return first_only(k,
                    read_law(reads, 0).is_row_aligned() ? RowLaw::token_rows() : RowLaw::unknown());
}

// RegexTokenizer keeps empty tokens when its minimum token length is 0 or less.
std::optional<RowLaw> regex_token_rows(const Attrs& attrs, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads)) return std::nullopt;
  if (!read_law(reads, 0).is_row_aligned()) return first_only(k, RowLaw::unknown());
  // Same default and bound as writes_compact_tokens in text_graph.cc, and the two must agree: an
  // absent attribute reads as 1 and gives token rows, 0 gives padded rows.
  return first_only(
      k, attr_i(attrs, "min_token_length", 1) > 0 ? RowLaw::token_rows() : RowLaw::padded_rows());
}

// CountVectorizer, HashingVectorizer and Word2Vec: as many columns for every row of input 0,
// however many tokens it has.
std::optional<RowLaw> vector_rows(const Attrs&, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads)) return std::nullopt;
  return first_only(k, read_law(reads, 0).is_row_aligned() ? RowLaw::per_row() : RowLaw::unknown());
}

}  // namespace

void register_text(OperatorRegistry& registry) {
  // text_graph.cc finds nodes by this domain and these operator names, so a rename here alone
  // would stop its simplifications from matching.
  const std::string text = "zyvo.text";
  registry.reg(text, "Lowercase", {op_lowercase, rows_of_first_input});
  registry.reg(text, "Trim", {op_trim, rows_of_first_input});
  registry.reg(text, "NormalizeWhitespace", {op_normalize_whitespace, rows_of_first_input});
  registry.reg(text, "StringReplace", {op_string_replace, rows_of_first_input});
  // The check compiles the pattern through replace_pattern, as the operator does, so both refuse
  // the same patterns.
  registry.reg(text, "RegexReplace", {op_regex_replace, rows_of_first_input, check_regex_replace});
  registry.reg(text, "Tokenizer", {op_tokenizer, token_rows});
  registry.reg(text, "RegexTokenizer",
               {op_regex_tokenizer, regex_token_rows, check_regex_tokenizer});
  registry.reg(text, "NGram", {op_ngram, token_rows});
  registry.reg(text, "StopWordsRemover", {op_stop_words_remover, token_rows});
  // The braced entries are positional: one can be left out only together with those after it.
  registry.reg(text, "CountVectorizer",
               {op_count_vectorizer, vector_rows, check_count_vectorizer, one_float_per_term,
                prepare_vocabulary_index});
  registry.reg(
      text, "HashingVectorizer",
      {op_hashing_vectorizer, vector_rows, check_hashing_vectorizer, one_float_per_hashed_feature});
  registry.reg(
      text, "TfIdfTransformer",
      {op_tfidf_transformer, rows_of_first_input, check_tfidf_transformer, one_float_per_idf});
  registry.reg(text, "Word2Vec",
               {op_word2vec, vector_rows, check_word2vec, one_float_per_embedding_column,
                prepare_vocabulary_index});
}

}  // namespace zyvo::rt::impl
