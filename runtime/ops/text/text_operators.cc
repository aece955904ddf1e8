#include "runtime/ops/text/text_operators.h"

#include <string>

#include "runtime/ops/operator_registry.h"
#include "runtime/ops/text/text_ops.h"

namespace zyvo::rt::impl {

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
}

}  // namespace zyvo::rt::impl
