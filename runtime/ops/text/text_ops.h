// The thirteen "zyvo.text" operators: string cleaning (string_ops.cc), tokenizers, n-grams and
// stop words (tokenizers.cc) and vectorizers (vectorizers.cc). Internal to the family: only
// register_text enters them in the registry. Each call keeps its state to itself; safe on any
// number of threads.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"
#include "runtime/ops/check_context.h"

namespace zyvo::rt::impl {

class ValueStore;

Status op_lowercase(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_trim(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_normalize_whitespace(ValueStore& store, int n_rows,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_string_replace(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_regex_replace(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_tokenizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_regex_tokenizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_ngram(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_stop_words_remover(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_count_vectorizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_hashing_vectorizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_tfidf_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const AttrMap& attrs);
Status op_word2vec(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const AttrMap& attrs);

// The load-time checks (OperatorEntry::check); a run that checks the same thing calls its own.
Status check_regex_replace(const CheckContext& node);
// A run reports RE2's text alone and does not call it; refused at load, the pattern's fault is
// named as RegexReplace's is.
Status check_regex_tokenizer(const CheckContext& node);
Status check_count_vectorizer(const CheckContext& node);
// Also refuses output rows of more than node.row_budget bytes.
Status check_hashing_vectorizer(const CheckContext& node);
Status check_tfidf_transformer(const CheckContext& node);
Status check_word2vec(const CheckContext& node);

// CountVectorizer's and Word2Vec's vocabulary index, made once at load for every run.
Status prepare_vocabulary_index(const PrepareContext& node);

}  // namespace zyvo::rt::impl
