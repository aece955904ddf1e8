// CountVectorizer, HashingVectorizer, TfIdfTransformer and Word2Vec: token matrices (and, for
// TfIdfTransformer, count matrices) to dense FLOAT32 feature matrices. Their messages begin with
// the bare operator name, HashingVectorizer's with its domain as well.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/memo_table.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/murmur_hash3.h"
#include "runtime/ops/text/text_ops.h"
#include "runtime/ops/text/token_matrix.h"
#include "runtime/ops/text/vectorizer_parts.h"

namespace zyvo::rt::impl {
namespace {

// Part of the token-to-column mapping: another seed would send tokens to other columns than the
// ones later nodes were built for.
constexpr uint32_t kHashSeed = 42;

// A vectorizer's table is read from its attribute only, never from an extra input.
// The reference member is read whatever the attribute's kind, as resolve_t reads it.
bool names_table(const AttrMap& attrs, const char* name) {
  const auto it = attrs.find(name);
  return it != attrs.end() && !it->second.tensor_ref.empty();
}

// The operators return OK without doing anything when inputs or outputs are empty, so a missing
// table is no error for such a node. check_hashing_vectorizer does not ask this and refuses a bad
// width regardless.
bool runs(const CheckContext& node) { return node.n_inputs > 0 && node.n_outputs > 0; }

Status missing_embeddings() { return op_error("Word2Vec", "missing vocabulary or embeddings"); }

constexpr const char* kHashing = "zyvo.text/HashingVectorizer";

// "num_features" as the operator reads it, or the refusal of one below 1.
StatusOr<int> hashing_width(const AttrMap& attrs) {
  // An absent attribute gives 262144 columns; zero and negative values are refused below, so
  // callers can rely on a width of at least 1.
  const int num_features = attr_i(attrs, "num_features", 262144);
  if (num_features < 1) {
    return op_error(kHashing, "num_features reads as " + std::to_string(num_features) +
                                  ", and must be at least 1");
  }
  return num_features;
}

}  // namespace

// Validates before it allocates: first the input's row count, then the output's size, then the
// zeroed tensor. Callers must have ruled out empty inputs, because inputs[0] is read at once.
StatusOr<VectorizerRun> start_run(const ValueStore& store, int n_rows,
                                  const std::vector<std::string>& inputs, const std::string& output,
                                  const char* op_name, int64_t width) {
  VectorizerRun run;
  // Borrowed from the store, not copied; the operators finish reading it before they store their
  // output.
  run.input = &store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], *run.input, n_rows); !s.ok()) return s;
  run.rows = n_rows > 0 ? n_rows : 0;
  // An answer is checked over the whole request, however it is split, a value the nodes after
  // it read over the block's rows; the width alone must also fit, for a run of no rows.
  const int64_t rows = std::max<int64_t>(store.judged_rows(output, run.rows), 1);
  // Must come before the next statement, which narrows width to int and allocates the whole
  // output.
  if (Status s = check_output_elements(op_name, "output", rows, width); !s.ok()) return s;
  // The zeros matter: the operators add into these cells, and columns that no token reaches are
  // never written.
  run.output = Tensor(run.rows, static_cast<int>(width), 0.0f);
  return run;
}

// Tests only that the attribute names a tensor. Whether that tensor can be found and holds strings
// is settled in the run by VocabularyTerms::resolve, with the same message.
Status check_count_vectorizer(const CheckContext& node) {
  if (runs(node) && !names_table(node.attrs, "vocabulary")) return missing_vocabulary();
  return Status();
}

// Judges one row, since the width is known without any input. The default 262144 columns make rows
// of 262144 x 4 = 1048576 bytes.
Status check_hashing_vectorizer(const CheckContext& node) {
  StatusOr<int> width = hashing_width(node.attrs);
  if (!width.ok()) return width.status();
  const uint64_t row_bytes = static_cast<uint64_t>(width.value()) * sizeof(float);
  if (row_bytes > node.row_budget) {
    return op_error(kHashing, "num_features of " + std::to_string(width.value()) +
                                  " makes output rows of " + std::to_string(row_bytes) +
                                  " bytes, more than the model's budget for dense forms (" +
                                  std::to_string(node.row_budget) +
                                  " bytes: 16 x the file's size + 1 MiB, and 256 MiB more)");
  }
  return Status();
}

Status check_tfidf_transformer(const CheckContext& node) {
  if (runs(node) && !names_table(node.attrs, "idf")) return missing_idf();
  return Status();
}

// Both tables are needed: the vocabulary turns a token into a row number and the embeddings supply
// that row. One message covers the lack of either.
Status check_word2vec(const CheckContext& node) {
  if (runs(node) &&
      (!names_table(node.attrs, "vocabulary") || !names_table(node.attrs, "embeddings"))) {
    return missing_embeddings();
  }
  return Status();
}

// Counts each row's tokens by vocabulary position. With the vocabulary {a, b}, a row of tokens a,
// a, c gives {2, 0}, or {1, 0} when binary is set; c is unknown and leaves no trace.
Status op_count_vectorizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_count_vectorizer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const bool binary = attr_b(attrs, "binary", false);
  // Has to outlive the index reference taken from it, which may point to an index stored inside
  // this object.
  VocabularyTerms terms;
  if (!terms.resolve(store, inputs, attrs)) return missing_vocabulary();
  const VocabularyIndex& index = terms.index();
  StatusOr<VectorizerRun> started =
      start_run(store, n_rows, inputs, outputs[0], "CountVectorizer", index.size());
  if (!started.ok()) return started.status();
  VectorizerRun run = std::move(started).value();
  auto* out = static_cast<float*>(run.output.mutable_data());
  const int64_t width = index.size();
  for (int r = 0; r < run.rows; ++r) {
    // Widened before multiplying, as row times width can exceed the range of int.
    float* row = out + static_cast<int64_t>(r) * width;
    for_each_row_token(*run.input, r, [&](std::string_view token) {
      const int64_t k = index.find(token);
      if (k < 0) return;
      row[k] = binary ? 1.0f : row[k] + 1.0f;
    });
  }
  store_output(store, outputs, std::move(run.output));
  return Status();
}

// Needs no vocabulary: the token's hash alone picks its column, so different tokens can share one
// and their contributions add up there.
Status op_hashing_vectorizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_hashing_vectorizer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  // Taking the value unchecked is fine here, because the check above has already returned for any
  // width that hashing_width refuses.
  const int num_features = hashing_width(attrs).value();
  const bool binary = attr_b(attrs, "binary", false);
  const bool alternate_sign = attr_b(attrs, "alternate_sign", false);
  StatusOr<VectorizerRun> started =
      start_run(store, n_rows, inputs, outputs[0], "HashingVectorizer", num_features);
  if (!started.ok()) return started.status();
  VectorizerRun run = std::move(started).value();
  auto* out = static_cast<float*>(run.output.mutable_data());
  for (int r = 0; r < run.rows; ++r) {
    float* row = out + static_cast<int64_t>(r) * num_features;
    for_each_row_token(*run.input, r, [&](std::string_view token) {
      const uint32_t h = murmur_hash3_x86_32(token, kHashSeed);
      float& cell = row[hash_column(h, num_features)];
      // Binary takes precedence over alternate_sign: a cell that any token hits is 1, never -1,
      // however many tokens land on it.
      if (binary) {
        cell = 1.0f;
      } else if (alternate_sign) {
        // The hash's top bit gives the sign: 0x80000000 and above subtract 1, lower values add 1.
        // Two tokens of opposite sign in one column therefore cancel to 0.
        cell += static_cast<int32_t>(h) < 0 ? -1.0f : 1.0f;
      } else {
        cell += 1.0f;
      }
    });
  }
  store_output(store, outputs, std::move(run.output));
  return Status();
}

// Multiplies each column by its weight and does nothing else: no logarithm is taken and no row is
// normalized, so the idf is used as given. A row {2, 0, 1} with idf {1.5, 2} becomes {3, 0, 1},
// the third column having no weight of its own.
Status op_tfidf_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_tfidf_transformer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  StatusOr<const Tensor*> idf = resolve_idf(store, inputs, attrs);
  if (!idf.ok()) return idf.status();
  const Tensor& x_value = store.get(inputs[0]);
  // Precedes the loops because they read n_rows full rows of the input without further bounds
  // checks.
  if (Status s = require_rows("TfIdfTransformer", inputs[0], x_value, n_rows); !s.ok()) return s;
  const Float32Elements x(x_value);
  const int rows = n_rows > 0 ? n_rows : 0;
  const int cols = x.cols();
  if (Status s = check_output_elements("TfIdfTransformer", "output", rows, cols); !s.ok()) return s;

  // Made once for the run and exactly cols long, so w[c] below is in range for every column.
  const std::vector<float> w = idf_weights(*idf.value(), cols);
  // Every cell is written below, once.
  Tensor result = Tensor::uninitialized(DataType::FLOAT32, rows, cols);
  auto* out = static_cast<float*>(result.mutable_data());
  const float* in = x.data();
  for (int r = 0; r < rows; ++r) {
    const int64_t base = static_cast<int64_t>(r) * cols;
    for (int c = 0; c < cols; ++c) out[base + c] = w[c] * in[base + c];
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

// Averages the embeddings of a row's known tokens. Two tokens with embeddings {1, 2} and {3, 4}
// give {2, 3}; a row with no known token stays all zeros.
Status op_word2vec(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_word2vec(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  VocabularyTerms terms;
  const Tensor* embeddings = resolve_t(store, inputs, inputs.size(), attrs, "embeddings");
  if (!terms.resolve(store, inputs, attrs) || embeddings == nullptr) return missing_embeddings();
  // The output is as wide as an embedding, not as the vocabulary, which here serves only to find
  // row numbers.
  const int width = std::max(embeddings->cols, 0);
  const VocabularyIndex& index = terms.index();
  StatusOr<VectorizerRun> started = start_run(store, n_rows, inputs, outputs[0], "Word2Vec", width);
  if (!started.ok()) return started.status();
  VectorizerRun run = std::move(started).value();

  // Row k of the embeddings; the single value of a SCALAR tensor serves every word; rows the
  // tensor does not have are zeros.
  const Float32Elements table(*embeddings);
  const bool single = embeddings->layout == TensorLayout::SCALAR;
  const int64_t table_rows = table.rows();
  auto* out = static_cast<float*>(run.output.mutable_data());
  for (int r = 0; r < run.rows; ++r) {
    float* row = out + static_cast<int64_t>(r) * width;
    int found = 0;
    for_each_row_token(*run.input, r, [&](std::string_view token) {
      const int64_t k = index.find(token);
      if (k < 0) return;
      // Counted before the embedding is looked up, so a known word beyond the table's last row
      // still weighs in the mean: {4, 4} together with such a word gives {2, 2}. Tokens outside
      // the vocabulary are not counted.
      ++found;
      if (single) {
        for (int j = 0; j < width; ++j) row[j] += table.data()[0];
      } else if (k < table_rows) {
        // k is 64-bit, so the offset is computed without int overflow, and the test above keeps it
        // within the table's rows.
        const float* embedding = table.data() + k * width;
        for (int j = 0; j < width; ++j) row[j] += embedding[j];
      }
    });
    // With no token found there is nothing to divide, and with one the sum already is the mean;
    // skipping both also avoids dividing by zero.
    if (found > 1) {
      const float reciprocal = 1.0f / static_cast<float>(found);
      for (int j = 0; j < width; ++j) row[j] *= reciprocal;
    }
  }
  // Gives the tensor away, so neither run.output nor the out pointer may be used after this.
  store_output(store, outputs, std::move(run.output));
  return Status();
}

}  // namespace zyvo::rt::impl
