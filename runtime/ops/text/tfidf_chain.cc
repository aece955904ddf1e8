#include "runtime/ops/text/tfidf_chain.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/row_normalize.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/c_locale.h"
#include "runtime/ops/text/text_ops.h"
#include "runtime/ops/text/token_matrix.h"
#include "runtime/ops/text/vectorizer_parts.h"

namespace zyvo::rt::impl {
namespace {

struct WordCounts;
struct ReachedColumns;
struct RowCells;

bool is_plus_zero(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == 0;
}

// Row r of `out` (rows x width, zero-filled) for each row of `text`: the tokenizer's words of its
// text, lower-cased, counted against the vocabulary as the counter counts its tokens (in word
// order, +1 or, with `binary`, 1), each count c of column k weighted w[k] * c as the weigher
// weighs it, and every column no word reached what the weigher makes of a count of +0, w[k] * +0;
// then, with `norm`, the row normalised as the normalizer does it.
void count_and_weigh(const Tensor& text, int rows, const VocabularyIndex& index, bool binary,
                     const std::vector<float>& w, std::optional<RowNorm> norm, float* out) {
  const size_t width = w.size();
  if (width == 0) return;
  // What a count of +0 weighs in each column; +0 everywhere for finite weights of sign +.
  std::vector<float> zero_weighed(width);
  bool all_plus_zero = true;
  for (size_t k = 0; k < width; ++k) {
    zero_weighed[k] = w[k] * 0.0f;
    all_plus_zero = all_plus_zero && is_plus_zero(zero_weighed[k]);
  }
  // Each row's counts, +0 until a word reaches them, and the columns reached, one bit each, so
  // that they are visited in column order (the normalizer sums a row's cells in that order).
  ScratchBuffer<float> counts = thread_scratch<float, WordCounts>(width);
  std::memset(counts.data(), 0, width * sizeof(float));
  const size_t bit_words = (width + 63) / 64;
  ScratchBuffer<uint64_t> reached = thread_scratch<uint64_t, ReachedColumns>(bit_words);
  std::memset(reached.data(), 0, bit_words * sizeof(uint64_t));
  ScratchBuffer<uint32_t> cells = thread_scratch<uint32_t, RowCells>(width);
  std::string lowered;
  lowered.reserve(index.longest());
  for (int r = 0; r < rows; ++r) {
    float* row = out + static_cast<size_t>(r) * width;
    for_each_word(row_text(text, r), [&](std::string_view word) {
      if (word.size() > index.longest()) return;
      lowered.resize(word.size());
      lowercase_into(word, lowered.data());
      const int64_t k = index.find(lowered);
      if (k < 0) return;
      float& count = counts.data()[k];
      // Counts are +0 until reached, then at least 1.
      if (count == 0.0f) reached.data()[k >> 6] |= uint64_t{1} << (k & 63);
      count = binary ? 1.0f : count + 1.0f;
    });
    if (!all_plus_zero) std::memcpy(row, zero_weighed.data(), width * sizeof(float));
    // The reached columns in order: weighted, their counts made +0 again, and those of a value
    // that is not +0 listed for the norm.
    int64_t listed = 0;
    for (size_t word = 0; word < bit_words; ++word) {
      uint64_t bits = reached.data()[word];
      reached.data()[word] = 0;
      while (bits != 0) {
        const size_t k = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        row[k] = w[k] * counts.data()[k];
        counts.data()[k] = 0.0f;
        cells.data()[listed] = static_cast<uint32_t>(k);
        listed += is_plus_zero(row[k]) ? 0 : 1;
      }
    }
    if (!norm) continue;
    if (all_plus_zero) {
      normalize_sparse_row(*norm, row, cells.data(), listed);
    } else {
      normalize_row(*norm, row, row, static_cast<int64_t>(width), cells.data());
    }
  }
}

// `reads` of the node as part `offset`..`offset + count` of its references and `inputs`.
NodeReads part_reads(const NodeReads& reads, size_t offset, size_t count,
                     std::vector<std::optional<RowLaw>> inputs) {
  NodeReads part;
  part.inputs = std::move(inputs);
  part.function_columns = reads.function_columns;
  for (size_t k = offset; k < offset + count && k < reads.references.size(); ++k) {
    part.references.push_back(reads.references[k]);
  }
  part.outputs = 1;
  return part;
}

}  // namespace

TfIdfChainNode::TfIdfChainNode(std::unique_ptr<OperatorNode> tokenizer,
                               std::unique_ptr<OperatorNode> counter,
                               std::unique_ptr<OperatorNode> weigher,
                               std::unique_ptr<OperatorNode> normalizer)
    : tokenizer_(std::move(tokenizer)),
      counter_(std::move(counter)),
      weigher_(std::move(weigher)),
      normalizer_(std::move(normalizer)) {
  inputs = tokenizer_->inputs;
  outputs = normalizer_ != nullptr ? normalizer_->outputs : weigher_->outputs;
  name = tokenizer_->name + ", " + counter_->name + ", " + weigher_->name;
  if (normalizer_ != nullptr) name += ", " + normalizer_->name;
}

Status TfIdfChainNode::execute(ValueStore& store, int n) const {
  // The tokenizer's check of its input, then the counter's and the weigher's, in their order.
  const std::string& text_name = inputs[0];
  const Tensor& text = store.get(text_name);
  if (Status s = require_rows("zyvo.text/Tokenizer", text_name, text, n); !s.ok()) return s;
  const AttrMap& count_attrs = counter_->attrs;
  if (Status s =
          check_count_vectorizer(run_context(count_attrs, counter_->inputs, counter_->outputs));
      !s.ok()) {
    return s;
  }
  const bool binary = attr_b(count_attrs, "binary", false);
  VocabularyTerms terms;
  if (!terms.resolve(store, counter_->inputs, count_attrs)) return missing_vocabulary();
  const VocabularyIndex& index = terms.index();
  // The counter's output, zero-filled, is the weigher's: its rows are the text's.
  StatusOr<VectorizerRun> started =
      start_run(store, n, inputs, outputs[0], "CountVectorizer", index.size());
  if (!started.ok()) return started.status();
  VectorizerRun run = std::move(started).value();
  const AttrMap& weigh_attrs = weigher_->attrs;
  if (Status s =
          check_tfidf_transformer(run_context(weigh_attrs, weigher_->inputs, weigher_->outputs));
      !s.ok()) {
    return s;
  }
  StatusOr<const Tensor*> idf = resolve_idf(store, weigher_->inputs, weigh_attrs);
  if (!idf.ok()) return idf.status();
  const int cols = static_cast<int>(index.size());
  if (Status s = check_output_elements("TfIdfTransformer", "output", run.rows, cols); !s.ok()) {
    return s;
  }
  // The normalizer's X is the weigher's output, a FLOAT32 matrix it always forms.
  std::optional<RowNorm> norm;
  if (normalizer_ != nullptr) norm = row_norm_named(attr_s(normalizer_->attrs, "norm", "l2"));
  count_and_weigh(text, run.rows, index, binary, idf_weights(*idf.value(), cols), norm,
                  static_cast<float*>(run.output.mutable_data()));
  store_output(store, outputs, std::move(run.output));
  return Status();
}

std::optional<RowLaw> TfIdfChainNode::output_law(size_t k, const NodeReads& reads) const {
  const size_t tokenizer_refs = tokenizer_->attribute_references().size();
  const size_t counter_refs = counter_->attribute_references().size();
  const size_t weigher_refs = weigher_->attribute_references().size();
  const std::optional<RowLaw> tokens =
      tokenizer_->output_law(0, part_reads(reads, 0, tokenizer_refs, reads.inputs));
  const std::optional<RowLaw> counts =
      counter_->output_law(0, part_reads(reads, tokenizer_refs, counter_refs, {tokens}));
  const std::optional<RowLaw> weighted = weigher_->output_law(
      normalizer_ != nullptr ? 0 : k,
      part_reads(reads, tokenizer_refs + counter_refs, weigher_refs, {counts}));
  if (normalizer_ == nullptr) return weighted;
  return normalizer_->output_law(
      k, part_reads(reads, tokenizer_refs + counter_refs + weigher_refs,
                    normalizer_->attribute_references().size(), {weighted}));
}

uint64_t TfIdfChainNode::fixed_row_bytes(const ConstantMap& constants) const {
  return counter_->fixed_row_bytes(constants);
}

std::vector<std::string> TfIdfChainNode::attribute_references() const {
  std::vector<std::string> names = tokenizer_->attribute_references();
  for (const OperatorNode* part : {counter_.get(), weigher_.get(), normalizer_.get()}) {
    if (part == nullptr) continue;
    for (std::string& table : part->attribute_references()) names.push_back(std::move(table));
  }
  return names;
}

}  // namespace zyvo::rt::impl
