/*
 * Builds the word-to-position index that vocabulary-based text operators look tokens up in, and
 * spreads an idf tensor into one weight per column. At load, prepare_vocabulary_index stores an
 * index in the node's memo table under a key made from the constant's address. During a run,
 * VocabularyTerms::resolve derives the same key, borrows the stored index if there is one and
 * otherwise builds its own, so results do not depend on whether the load step made one.
 */
#include "runtime/ops/text/vectorizer_parts.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "runtime/core/memo_table.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/text_ops.h"
#include "runtime/ops/text/token_matrix.h"

namespace zyvo::rt::impl {
namespace {

// What an index takes at most for each word: its node (the view, the position, the cached hash
// and the link) and its bucket.
constexpr uint64_t kIndexBytesPerWord = 64;

// The key is a tag byte and the raw bytes of the pointer, so it identifies the tensor object and
// not its contents. Load and run meet only if both see the same Tensor.
std::string index_key(const Tensor* vocabulary) {
  std::string key(1, 'V');
  const auto address = reinterpret_cast<uintptr_t>(vocabulary);
  key.append(reinterpret_cast<const char*>(&address), sizeof address);
  return key;
}

}  // namespace

// A vocabulary's index made once at load, with the constant it points into.
struct HeldIndex {
  // Owning the constant keeps the indexed strings alive and its address, which is the memo key,
  // from being reused while the entry exists.
  std::shared_ptr<const Tensor> vocabulary;
  VocabularyIndex index;
};

VocabularyIndex::VocabularyIndex(const Tensor& vocabulary)
    : size_(static_cast<int64_t>(std::max(vocabulary.rows, 0)) * std::max(vocabulary.cols, 0)) {
  // A 3 x 2 vocabulary with only 4 strings indexes positions 0 to 3, while size_ stays 6, so the
  // output keeps its full width.
  const int64_t listed =
      std::min<int64_t>(size_, static_cast<int64_t>(vocabulary.str_data().size()));
  index_.reserve(static_cast<size_t>(listed));
  for (int64_t k = 0; k < listed; ++k) {
    const std::string_view word = string_at(vocabulary, k);
    if (word.empty()) continue;
    index_[word] = k;
    longest_ = std::max(longest_, word.size());
  }
}

VocabularyTerms::~VocabularyTerms() = default;

bool VocabularyTerms::resolve(const ValueStore& store, const std::vector<std::string>& inputs,
                              const AttrMap& attrs) {
  const Tensor* vocabulary = resolve_t(store, inputs, inputs.size(), attrs, "vocabulary");
  if (vocabulary == nullptr || vocabulary->dtype != DataType::STRING) return false;
  // The index made at load from that constant, else one for this run.
  if (const MemoTable* memo = memo_of(attrs)) {
    held_ = memo->find<HeldIndex>(index_key(vocabulary));
  }
  // index_ points either into the entry that held_ keeps alive or into own_, which is why the
  // class cannot be copied.
  index_ = held_ != nullptr ? &held_->index : &own_.emplace(*vocabulary);
  return true;
}

Status missing_vocabulary() { return op_error("CountVectorizer", "missing vocabulary"); }
Status missing_idf() { return op_error("TfIdfTransformer", "missing idf"); }

StatusOr<const Tensor*> resolve_idf(const ValueStore& store, const std::vector<std::string>& inputs,
                                    const AttrMap& attrs) {
  const Tensor* idf = resolve_t(store, inputs, inputs.size(), attrs, "idf");
  if (idf == nullptr) return missing_idf();
  return idf;
}

std::vector<float> idf_weights(const Tensor& idf, int cols) {
  const Float32Elements weights(idf);
  const bool broadcast = idf.layout == TensorLayout::SCALAR;
  // Bounds the reads below: with 3 weights and 5 columns, w becomes the three weights followed by
  // 1, 1.
  const int64_t held = idf.layout == TensorLayout::SPARSE_CSR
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
  return w;
}

// Returns OK on every path, since a run can make its own index.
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
  // Moving the index is harmless: its views point into the tensor's strings, not into the index.
  auto held =
      std::make_shared<HeldIndex>(HeldIndex{constant->second, VocabularyIndex(*constant->second)});
  memo->hold(index_key(constant->second.get()), std::shared_ptr<const HeldIndex>(std::move(held)));
  return Status();
}

}  // namespace zyvo::rt::impl
