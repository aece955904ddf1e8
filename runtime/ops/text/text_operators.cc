#include "runtime/ops/text/text_operators.h"

#include <string>
#include <unordered_map>

#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/text/text_ops.h"

namespace zyvo::rt::impl {
namespace {

using Attrs = std::unordered_map<std::string, AttrVal>;

// Whether `read` has one row per row of the run, whatever its width.
bool row_per_row(OutputRows read) {
  return read == OutputRows::kPerRow || read == OutputRows::kTokenRows ||
         read == OutputRows::kPaddedRows;
}

// Tokenizer, NGram and StopWordsRemover: a token matrix whose tokens are never empty.
OutputRows token_rows(const Attrs&, OutputRows read) {
  return row_per_row(read) ? OutputRows::kTokenRows : OutputRows::kUnknown;
}

// RegexTokenizer keeps empty tokens when its minimum token length is 0 or less.
OutputRows regex_token_rows(const Attrs& attrs, OutputRows read) {
  if (!row_per_row(read)) return OutputRows::kUnknown;
  return attr_i(attrs, "min_token_length", 1) > 0 ? OutputRows::kTokenRows
                                                  : OutputRows::kPaddedRows;
}

// The vectorizers: as many columns for every row, however many tokens it has.
OutputRows vector_rows(const Attrs&, OutputRows read) {
  return row_per_row(read) ? OutputRows::kPerRow : OutputRows::kUnknown;
}

}  // namespace

void register_text(OperatorRegistry& registry) {
  const std::string text = "zyvo.text";
  registry.reg(text, "Lowercase", op_lowercase);
  registry.reg(text, "Trim", op_trim);
  registry.reg(text, "NormalizeWhitespace", op_normalize_whitespace);
  registry.reg(text, "StringReplace", op_string_replace);
  registry.reg(text, "RegexReplace", op_regex_replace);
  registry.reg(text, "Tokenizer", op_tokenizer);
  registry.reg(text, "RegexTokenizer", op_regex_tokenizer);
  registry.reg(text, "NGram", op_ngram);
  registry.reg(text, "StopWordsRemover", op_stop_words_remover);
  registry.reg(text, "CountVectorizer", op_count_vectorizer);
  registry.reg(text, "HashingVectorizer", op_hashing_vectorizer);
  registry.reg(text, "TfIdfTransformer", op_tfidf_transformer);
  registry.reg(text, "Word2Vec", op_word2vec);

  for (const char* op : {"Tokenizer", "NGram", "StopWordsRemover"}) {
    registry.set_rows_rule(text, op, token_rows);
  }
  registry.set_rows_rule(text, "RegexTokenizer", regex_token_rows);
  for (const char* op : {"CountVectorizer", "HashingVectorizer", "Word2Vec"}) {
    registry.set_rows_rule(text, op, vector_rows);
  }
}

}  // namespace zyvo::rt::impl
