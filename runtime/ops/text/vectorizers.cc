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

namespace zyvo::rt::impl {
namespace {

constexpr uint32_t kHashSeed = 42;

// Word k of the vocabulary maps to k; a word listed twice keeps its last position. Empty words
// (also those past the end of a short string list) never match a token and are left out. The
// index points into the vocabulary's strings, which must outlive it.
class VocabularyIndex {
 public:
  explicit VocabularyIndex(const Tensor& vocabulary)
      : size_(static_cast<int64_t>(std::max(vocabulary.rows, 0)) * std::max(vocabulary.cols, 0)) {
    const int64_t listed =
        std::min<int64_t>(size_, static_cast<int64_t>(vocabulary.str_data().size()));
    index_.reserve(static_cast<size_t>(listed));
    for (int64_t k = 0; k < listed; ++k) {
      const std::string_view word = string_at(vocabulary, k);
      if (!word.empty()) index_[word] = k;
    }
  }
  // rows x cols of the vocabulary, the output's width.
  int64_t size() const { return size_; }
  // The word's index, or -1.
  int64_t find(std::string_view token) const {
    const auto it = index_.find(token);
    return it == index_.end() ? -1 : it->second;
  }

 private:
  int64_t size_;
  std::unordered_map<std::string_view, int64_t> index_;
};

// What an index takes at most for each word: its node (the view, the position, the cached hash
// and the link) and its bucket.
constexpr uint64_t kIndexBytesPerWord = 64;

// A vocabulary's index made once at load, with the constant it points into.
struct HeldIndex {
  std::shared_ptr<const Tensor> vocabulary;
  VocabularyIndex index;
};

std::string index_key(const Tensor* vocabulary) {
  std::string key(1, 'V');
  const auto address = reinterpret_cast<uintptr_t>(vocabulary);
  key.append(reinterpret_cast<const char*>(&address), sizeof address);
  return key;
}

// The index of the vocabulary a run reads: made at load from that constant, or made for this
// call into `own`.
const VocabularyIndex& index_of(const AttrMap& attrs, const Tensor& vocabulary,
                                std::shared_ptr<const HeldIndex>& held,
                                std::optional<VocabularyIndex>& own) {
  if (const MemoTable* memo = memo_of(attrs)) held = memo->find<HeldIndex>(index_key(&vocabulary));
  if (held != nullptr) return held->index;
  return own.emplace(vocabulary);
}

// The first input, with the run's rows, and an n_rows x width zero-filled FLOAT32 output; or the
// status that refuses them.
struct VectorizerRun {
  const Tensor* input = nullptr;
  int rows = 0;
  Tensor output;
};

StatusOr<VectorizerRun> start_run(const ValueStore& store, int n_rows,
                                  const std::vector<std::string>& inputs, const char* op_name,
                                  int64_t width) {
  VectorizerRun run;
  run.input = &store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], *run.input, n_rows); !s.ok()) return s;
  run.rows = n_rows > 0 ? n_rows : 0;
  // Checked for the whole request, however it is split; the width alone must also fit, for a
  // run of no rows.
  const int64_t rows = std::max<int64_t>(request_rows_of(store, run.rows), 1);
  if (Status s = check_output_elements(op_name, "output", rows, width); !s.ok()) return s;
  run.output = Tensor(run.rows, static_cast<int>(width), 0.0f);
  return run;
}

// A vectorizer's table is read from its attribute only, never from an extra input.
// The reference member is read whatever the attribute's kind, as resolve_t reads it.
bool names_table(const AttrMap& attrs, const char* name) {
  const auto it = attrs.find(name);
  return it != attrs.end() && !it->second.tensor_ref.empty();
}

bool runs(const CheckContext& node) { return node.n_inputs > 0 && node.n_outputs > 0; }

Status missing_vocabulary() { return op_error("CountVectorizer", "missing vocabulary"); }
Status missing_idf() { return op_error("TfIdfTransformer", "missing idf"); }
Status missing_embeddings() { return op_error("Word2Vec", "missing vocabulary or embeddings"); }

constexpr const char* kHashing = "zyvo.text/HashingVectorizer";

// "num_features" as the operator reads it, or the refusal of one below 1.
StatusOr<int> hashing_width(const AttrMap& attrs) {
  const int num_features = attr_i(attrs, "num_features", 262144);
  if (num_features < 1) {
    return op_error(kHashing, "num_features reads as " + std::to_string(num_features) +
                                  ", and must be at least 1");
  }
  return num_features;
}

}  // namespace

Status prepare_vocabulary_index(const PrepareContext& node) {
  MemoTable* memo = memo_of(node.attrs);
  const auto ref = node.attrs.find("vocabulary");
  if (memo == nullptr || ref == node.attrs.end() || ref->second.tensor_ref.empty()) {
    return Status();
  }
  const auto constant = node.constants.find(ref->second.tensor_ref);
  if (constant == node.constants.end() || constant->second->dtype != DataType::STRING) {
    return Status();
  }
  const uint64_t words = static_cast<uint64_t>(std::max(constant->second->rows, 0)) *
                         static_cast<uint64_t>(std::max(constant->second->cols, 0));
  // Past what the load may still make, each call makes its own, as it would without this.
  if (!node.charge("its vocabulary index", sizeof(HeldIndex) + words * kIndexBytesPerWord).ok()) {
    return Status();
  }
  auto held =
      std::make_shared<HeldIndex>(HeldIndex{constant->second, VocabularyIndex(*constant->second)});
  memo->hold(index_key(constant->second.get()), std::shared_ptr<const HeldIndex>(std::move(held)));
  return Status();
}

Status check_count_vectorizer(const CheckContext& node) {
  if (runs(node) && !names_table(node.attrs, "vocabulary")) return missing_vocabulary();
  return Status();
}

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

Status check_word2vec(const CheckContext& node) {
  if (runs(node) &&
      (!names_table(node.attrs, "vocabulary") || !names_table(node.attrs, "embeddings"))) {
    return missing_embeddings();
  }
  return Status();
}

Status op_count_vectorizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_count_vectorizer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const bool binary = attr_b(attrs, "binary", false);
  const Tensor* vocabulary = resolve_t(store, inputs, inputs.size(), attrs, "vocabulary");
  if (vocabulary == nullptr || vocabulary->dtype != DataType::STRING) return missing_vocabulary();
  std::shared_ptr<const HeldIndex> held;
  std::optional<VocabularyIndex> own;
  const VocabularyIndex& index = index_of(attrs, *vocabulary, held, own);
  StatusOr<VectorizerRun> started =
      start_run(store, n_rows, inputs, "CountVectorizer", index.size());
  if (!started.ok()) return started.status();
  VectorizerRun run = std::move(started).value();
  auto* out = static_cast<float*>(run.output.mutable_data());
  const int64_t width = index.size();
  for (int r = 0; r < run.rows; ++r) {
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

Status op_hashing_vectorizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_hashing_vectorizer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const int num_features = hashing_width(attrs).value();
  const bool binary = attr_b(attrs, "binary", false);
  const bool alternate_sign = attr_b(attrs, "alternate_sign", false);
  StatusOr<VectorizerRun> started =
      start_run(store, n_rows, inputs, "HashingVectorizer", num_features);
  if (!started.ok()) return started.status();
  VectorizerRun run = std::move(started).value();
  auto* out = static_cast<float*>(run.output.mutable_data());
  for (int r = 0; r < run.rows; ++r) {
    float* row = out + static_cast<int64_t>(r) * num_features;
    for_each_row_token(*run.input, r, [&](std::string_view token) {
      const uint32_t h = murmur_hash3_x86_32(token, kHashSeed);
      float& cell = row[hash_column(h, num_features)];
      if (binary) {
        cell = 1.0f;
      } else if (alternate_sign) {
        cell += static_cast<int32_t>(h) < 0 ? -1.0f : 1.0f;
      } else {
        cell += 1.0f;
      }
    });
  }
  store_output(store, outputs, std::move(run.output));
  return Status();
}

Status op_tfidf_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_tfidf_transformer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const Tensor* idf = resolve_t(store, inputs, inputs.size(), attrs, "idf");
  if (idf == nullptr) return missing_idf();
  const Tensor& x_value = store.get(inputs[0]);
  if (Status s = require_rows("TfIdfTransformer", inputs[0], x_value, n_rows); !s.ok()) return s;
  const Float32Elements x(x_value);
  const int rows = n_rows > 0 ? n_rows : 0;
  const int cols = x.cols();
  if (Status s = check_output_elements("TfIdfTransformer", "output", rows, cols); !s.ok()) return s;

  // Weight c: the single value of a SCALAR idf for every column; row 0's cell c of a sparse
  // one; else element c. Columns past the weights' end pass through unweighted.
  const Float32Elements weights(*idf);
  const bool broadcast = idf->layout == TensorLayout::SCALAR;
  const int64_t held = idf->layout == TensorLayout::SPARSE_CSR
                           ? std::min<int64_t>(weights.rows() > 0 ? weights.cols() : 0, cols)
                           : static_cast<int64_t>(weights.rows()) * weights.cols();
  std::vector<float> w(static_cast<size_t>(cols), 1.0f);
  for (int c = 0; c < cols; ++c) {
    if (broadcast) {
      w[c] = weights.data()[0];
    } else if (c < held) {
      w[c] = weights.data()[c];
    }
  }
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

Status op_word2vec(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_word2vec(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const Tensor* vocabulary = resolve_t(store, inputs, inputs.size(), attrs, "vocabulary");
  const Tensor* embeddings = resolve_t(store, inputs, inputs.size(), attrs, "embeddings");
  if (vocabulary == nullptr || vocabulary->dtype != DataType::STRING || embeddings == nullptr)
    return missing_embeddings();
  const int width = std::max(embeddings->cols, 0);
  std::shared_ptr<const HeldIndex> held;
  std::optional<VocabularyIndex> own;
  const VocabularyIndex& index = index_of(attrs, *vocabulary, held, own);
  StatusOr<VectorizerRun> started = start_run(store, n_rows, inputs, "Word2Vec", width);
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
      ++found;
      if (single) {
        for (int j = 0; j < width; ++j) row[j] += table.data()[0];
      } else if (k < table_rows) {
        const float* embedding = table.data() + k * width;
        for (int j = 0; j < width; ++j) row[j] += embedding[j];
      }
    });
    if (found > 1) {
      const float reciprocal = 1.0f / static_cast<float>(found);
      for (int j = 0; j < width; ++j) row[j] *= reciprocal;
    }
  }
  store_output(store, outputs, std::move(run.output));
  return Status();
}

}  // namespace zyvo::rt::impl
