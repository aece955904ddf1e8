// The parts of CountVectorizer and TfIdfTransformer that their fused run (tfidf_chain.h) shares
// with them: the vocabulary index, the checks that start a vectorizer's run and the idf's weights.
// Internal to the text family. Each object belongs to one call; the held indexes are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// Word k of the vocabulary maps to k; a word listed twice keeps its last position. Empty words
// (also those past the end of a short string list) never match a token and are left out. The
// index points into the vocabulary's strings, which must outlive it.
class VocabularyIndex {
 public:
  explicit VocabularyIndex(const Tensor& vocabulary);
  // rows x cols of the vocabulary, the output's width.
  int64_t size() const { return size_; }
  // The length of the longest word: no longer token can match.
  size_t longest() const { return longest_; }
  // The word's index, or -1.
  int64_t find(std::string_view token) const {
    const auto it = index_.find(token);
    return it == index_.end() ? -1 : it->second;
  }

 private:
  int64_t size_;
  size_t longest_ = 0;
  std::unordered_map<std::string_view, int64_t> index_;
};

// A vocabulary's index made once at load, with the constant it points into.
struct HeldIndex;

// The index of a vectorizer's "vocabulary" for one run: the one made at load from that constant,
// or one made for this run.
class VocabularyTerms {
 public:
  VocabularyTerms() = default;
  VocabularyTerms(const VocabularyTerms&) = delete;
  VocabularyTerms& operator=(const VocabularyTerms&) = delete;
  ~VocabularyTerms();

  // Resolves "vocabulary" as the vectorizers do: false when there is none, or one that is not
  // text.
  bool resolve(const ValueStore& store, const std::vector<std::string>& inputs,
               const AttrMap& attrs);
  const VocabularyIndex& index() const { return *index_; }

 private:
  std::shared_ptr<const HeldIndex> held_;
  std::optional<VocabularyIndex> own_;
  const VocabularyIndex* index_ = nullptr;
};

// The first input, with the run's rows, and an n_rows x width zero-filled FLOAT32 output; or the
// status that refuses them.
struct VectorizerRun {
  const Tensor* input = nullptr;
  int rows = 0;
  Tensor output;
};
// The refusals of a vectorizer without its tables.
Status missing_vocabulary();
Status missing_idf();

// Defined in vectorizers.cc, beside the vectorizers. `output` names the value the run makes,
// whose size is judged over the request's rows where the prediction answers with it, else over
// the run's (ValueStore::judged_rows).
StatusOr<VectorizerRun> start_run(const ValueStore& store, int n_rows,
                                  const std::vector<std::string>& inputs, const std::string& output,
                                  const char* op_name, int64_t width);

// TfIdfTransformer's "idf", or "TfIdfTransformer: missing idf".
StatusOr<const Tensor*> resolve_idf(const ValueStore& store, const std::vector<std::string>& inputs,
                                    const AttrMap& attrs);
// Its weight of each of `cols` columns: the single value of a SCALAR idf for every column; row
// 0's cell c of a sparse one; else element c. Columns past the weights' end are weighted 1.
std::vector<float> idf_weights(const Tensor& idf, int cols);

}  // namespace zyvo::rt::impl
