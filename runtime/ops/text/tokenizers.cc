// Tokenizer, RegexTokenizer, NGram and StopWordsRemover: text to token matrices and token matrices
// to other token matrices.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/core/working_memory.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/c_locale.h"
#include "runtime/ops/text/regex_engine.h"
#include "runtime/ops/text/text_ops.h"
#include "runtime/ops/text/token_matrix.h"

namespace zyvo::rt::impl {
namespace {

using TokenLists = std::vector<std::vector<std::string>>;

// The text of row r: column 0 of a STRING input, else (another element type, no columns) empty.
std::string_view row_text(const Tensor& in, int r) {
  if (in.dtype != DataType::STRING || in.cols <= 0) return {};
  return string_at(in, static_cast<int64_t>(r) * in.cols);
}

// The lists of every row made by row_tokens_of(r), stored as a token matrix under outputs[0],
// which with `beside` (what each list holds besides the matrix's cells; null: nothing) the run's
// block budget judges.
template <typename RowFn>
Status store_token_lists(ValueStore& store, int n_rows, const std::vector<std::string>& outputs,
                         const std::string& op_name, RowFn&& row_tokens_of,
                         const std::vector<uint64_t>* beside = nullptr) {
  const int rows = n_rows > 0 ? n_rows : 0;
  TokenLists lists(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) lists[static_cast<size_t>(r)] = row_tokens_of(r);
  StatusOr<Tensor> matrix = tokens_to_tensor(lists, store, op_name, beside);
  if (!matrix.ok()) return matrix.status();
  store_output(store, outputs, std::move(matrix).value());
  return Status();
}

std::vector<std::string> split_at_whitespace(const std::string& text) {
  std::vector<std::string> tokens;
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && is_c_space(text[p])) ++p;
    const size_t start = p;
    while (p < text.size() && !is_c_space(text[p])) ++p;
    if (p > start) tokens.emplace_back(text, start, p - start);
  }
  return tokens;
}

// Total bytes of the n-grams of one row for n in [n_low, n_high], n_high <= the row's length,
// each joined with single spaces; saturating. prefix[k] is the bytes of the first k tokens.
uint64_t ngram_bytes(const std::vector<uint64_t>& prefix, int64_t n_low, int64_t n_high) {
  const int64_t length = static_cast<int64_t>(prefix.size()) - 1;
  // sums[m] = prefix[0] + ... + prefix[m - 1], so a window sum over all starts is a difference.
  std::vector<uint64_t> sums(prefix.size() + 1, 0);
  for (size_t m = 0; m < prefix.size(); ++m) sums[m + 1] = saturating_add(sums[m], prefix[m]);
  uint64_t total = 0;
  for (int64_t n = n_low; n <= n_high; ++n) {
    const uint64_t starts = static_cast<uint64_t>(length - n + 1);
    // Sum over starts i of prefix[i + n] - prefix[i].
    const uint64_t tokens = (sums[length + 1] - sums[n]) - sums[length - n + 1];
    const uint64_t spaces = saturating_mul(starts, static_cast<uint64_t>(n - 1));
    total = saturating_add(total, saturating_add(tokens, spaces));
  }
  return total;
}

}  // namespace

Status op_tokenizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap&) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string op_name = "zyvo.text/Tokenizer";
  const Tensor& in = store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], in, n_rows); !s.ok()) return s;
  return store_token_lists(store, n_rows, outputs, op_name, [&](int r) {
    return split_at_whitespace(str_lowercase(row_text(in, r)));
  });
}

Status check_regex_tokenizer(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  std::string error;
  if (RegexPattern::compile(attr_s(node.attrs, "pattern", "\\s+"), &error) == nullptr) {
    return op_error("zyvo.text/RegexTokenizer", "invalid pattern: " + error);
  }
  return Status();
}

Status op_regex_tokenizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string op_name = "zyvo.text/RegexTokenizer";
  const std::string pattern = attr_s(attrs, "pattern", "\\s+");
  const bool gaps = attr_b(attrs, "gaps", true);
  const int min_length = attr_i(attrs, "min_token_length", 1);
  const Tensor& in = store.get(inputs[0]);
  std::string error;
  const std::unique_ptr<RegexPattern> compiled = RegexPattern::compile(pattern, &error);
  // Unlike RegexReplace, a pattern that does not compile fails the run with the engine's own
  // message and no operator prefix.
  if (compiled == nullptr) throw std::runtime_error(error);
  if (Status s = require_rows(op_name, inputs[0], in, n_rows); !s.ok()) return s;

  std::vector<std::string_view> groups;
  return store_token_lists(store, n_rows, outputs, op_name, [&](int r) {
    const std::string text = str_lowercase(row_text(in, r));
    std::vector<std::string> tokens;
    const auto keep = [&](std::string_view token) {
      if (min_length <= 0 || token.size() >= static_cast<size_t>(min_length))
        tokens.emplace_back(token);
    };
    MatchScanner scanner(*compiled, text);
    const std::string_view subject(text);
    size_t segment_start = 0;
    bool matched = false;
    while (scanner.next(groups)) {
      matched = true;
      if (gaps) {
        const size_t begin = static_cast<size_t>(groups[0].data() - subject.data());
        keep(subject.substr(segment_start, begin - segment_start));
        segment_start = begin + groups[0].size();
      } else {
        keep(groups[0]);
      }
    }
    if (gaps) {
      if (!matched) {
        keep(subject);
      } else if (segment_start < subject.size()) {
        keep(subject.substr(segment_start));
      }
    }
    return tokens;
  });
}

Status op_ngram(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string op_name = "zyvo.text/NGram";
  // Sizes below 1 mean nothing and are skipped.
  const int64_t n_min = std::max(attr_i(attrs, "n_min", 2), 1);
  const int64_t n_max = attr_i(attrs, "n_max", 2);
  const Tensor& in = store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], in, n_rows); !s.ok()) return s;
  const int rows = n_rows > 0 ? n_rows : 0;

  // The n-grams' bytes grow with the square of a row's length: count them before making any.
  std::vector<std::vector<std::string_view>> row_views(static_cast<size_t>(rows));
  std::vector<uint64_t> row_bytes(static_cast<size_t>(rows), 0);
  std::vector<uint64_t> row_grams(static_cast<size_t>(rows), 0);
  uint64_t total_bytes = 0;
  for (int r = 0; r < rows; ++r) {
    std::vector<std::string_view>& toks = row_views[static_cast<size_t>(r)];
    for_each_row_token(in, r, [&](std::string_view t) { toks.push_back(t); });
    const int64_t length = static_cast<int64_t>(toks.size());
    const int64_t n_high = std::min<int64_t>(n_max, length);
    if (n_min > n_high) continue;
    std::vector<uint64_t> prefix(toks.size() + 1, 0);
    for (size_t i = 0; i < toks.size(); ++i) prefix[i + 1] = prefix[i] + toks[i].size();
    row_bytes[static_cast<size_t>(r)] = ngram_bytes(prefix, n_min, n_high);
    for (int64_t n = n_min; n <= n_high; ++n) {
      row_grams[static_cast<size_t>(r)] += static_cast<uint64_t>(length - n + 1);
    }
    total_bytes = saturating_add(total_bytes, row_bytes[static_cast<size_t>(r)]);
  }
  // Judged before they are made, with the token matrix they fill: past the block budget, the
  // earliest row that passes it alone is refused as a run of that row alone refuses it.
  if (total_bytes > store.block_budget) {
    for (int r = 0; r < rows; ++r) {
      const size_t k = static_cast<size_t>(r);
      if (row_bytes[k] > store.block_budget) {
        return refuse_row(store, r, op_name + ": the n-grams", row_bytes[k]);
      }
      const uint64_t own = own_token_bytes(row_grams[k], row_bytes[k]);
      if (own > store.block_budget)
        return refuse_row(store, r, op_name + ": the token matrix", own);
    }
    if (Status s = judge_block_bytes(store, rows, op_name + ": the n-grams", total_bytes);
        !s.ok()) {
      return s;
    }
  }
  // The n-grams' own bytes are charged before they are made.
  const WorkingMemoryCharge grams_charge(total_bytes);

  return store_token_lists(
      store, n_rows, outputs, op_name,
      [&](int r) {
        const std::vector<std::string_view>& toks = row_views[static_cast<size_t>(r)];
        const int64_t length = static_cast<int64_t>(toks.size());
        const int64_t n_high = std::min<int64_t>(n_max, length);
        std::vector<std::string> grams;
        for (int64_t n = n_min; n <= n_high; ++n) {
          for (int64_t i = 0; i + n <= length; ++i) {
            std::string gram(toks[static_cast<size_t>(i)]);
            for (int64_t j = i + 1; j < i + n; ++j) {
              gram.push_back(' ');
              gram.append(toks[static_cast<size_t>(j)]);
            }
            grams.push_back(std::move(gram));
          }
        }
        return grams;
      },
      &row_bytes);
}

Status op_stop_words_remover(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string op_name = "zyvo.text/StopWordsRemover";
  const bool case_sensitive = attr_b(attrs, "case_sensitive", false);
  std::unordered_set<std::string> stop_words;
  if (const Tensor* listed = resolve_t(store, inputs, inputs.size(), attrs, "stop_words");
      listed != nullptr && listed->dtype == DataType::STRING) {
    // Words past the end of a short list read as empty, and empty words are not inserted.
    const int64_t count = std::min<int64_t>(
        static_cast<int64_t>(std::max(listed->rows, 0)) * std::max(listed->cols, 0),
        static_cast<int64_t>(listed->str_data().size()));
    for (int64_t k = 0; k < count; ++k) {
      const std::string_view word = string_at(*listed, k);
      if (word.empty()) continue;
      stop_words.insert(case_sensitive ? std::string(word) : str_lowercase(word));
    }
  }
  const Tensor& in = store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], in, n_rows); !s.ok()) return s;
  return store_token_lists(store, n_rows, outputs, op_name, [&](int r) {
    std::vector<std::string> kept;
    for_each_row_token(in, r, [&](std::string_view token) {
      const std::string key = case_sensitive ? std::string(token) : str_lowercase(token);
      if (stop_words.count(key) == 0) kept.emplace_back(token);
    });
    return kept;
  });
}

}  // namespace zyvo::rt::impl
