// Tokenizer, RegexTokenizer, NGram and StopWordsRemover: text to token matrices and token matrices
// to other token matrices. Each counts its rows' tokens first, then makes the matrix's cells once
// (TokenMatrixMaker); nothing is made per row beyond its tokens.
#include <algorithm>
#include <cstring>
#include <memory>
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
#include "runtime/ops/text/string_charge.h"
#include "runtime/ops/text/text_ops.h"
#include "runtime/ops/text/token_matrix.h"

namespace zyvo::rt::impl {
namespace {

// The matrix that `maker` makes with fill(r, writer) stored under outputs[0].
template <typename Fill>
Status store_matrix(ValueStore& store, const std::vector<std::string>& outputs,
                    TokenMatrixMaker maker, Fill&& fill) {
  StatusOr<Tensor> matrix = maker.make(std::forward<Fill>(fill));
  if (!matrix.ok()) return matrix.status();
  store_output(store, outputs, std::move(matrix).value());
  return Status();
}

// Total bytes of the n-grams of one row for n in [n_low, n_high], n_high <= the row's length,
// each joined with single spaces; saturating. prefix[k] is the bytes of the first k tokens;
// `sums` is the caller's buffer.
uint64_t ngram_bytes(const std::vector<uint64_t>& prefix, int64_t n_low, int64_t n_high,
                     std::vector<uint64_t>& sums) {
  const int64_t length = static_cast<int64_t>(prefix.size()) - 1;
  // sums[m] = prefix[0] + ... + prefix[m - 1], so a window sum over all starts is a difference.
  sums.assign(prefix.size() + 1, 0);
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

// The tokens of row r of a token matrix, as views into it, in the caller's buffer.
void collect_row_tokens(const Tensor& in, int r, std::vector<std::string_view>& toks) {
  toks.clear();
  for_each_row_token(in, r, [&](std::string_view t) { toks.push_back(t); });
}

}  // namespace

Status op_tokenizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap&) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string op_name = "zyvo.text/Tokenizer";
  const Tensor& in = store.get(inputs[0]);
  if (Status s = require_rows(op_name, inputs[0], in, n_rows); !s.ok()) return s;
  const int rows = n_rows > 0 ? n_rows : 0;
  TokenCounts counts(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    uint64_t& tokens = counts.tokens[static_cast<size_t>(r)];
    uint64_t& bytes = counts.bytes[static_cast<size_t>(r)];
    for_each_word(row_text(in, r), [&](std::string_view word) {
      ++tokens;
      bytes += word.size();
    });
    if (Status s = refuse_wide_token_row(store, op_name, r, tokens, 0); !s.ok()) return s;
  }
  // Lower-casing keeps every byte's place, and no whitespace byte has a case: the words of the
  // lower-cased text are the lower-cased words.
  return store_matrix(store, outputs, TokenMatrixMaker(store, op_name, counts),
                      [&](int r, TokenWriter& writer) {
                        for_each_word(row_text(in, r), [&](std::string_view word) {
                          lowercase_into(word, writer.add(word.size()));
                        });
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

namespace {

// A token of RegexTokenizer: bytes [start, start + length) of the call's lower-cased text.
struct TokenSpan {
  uint64_t start;
  uint64_t length;
};

// Calls keep(token) for each token of `text` (already lower-cased): the pieces between matches
// with `gaps`, else the matches, each only when at least `min_length` bytes long (every token
// when min_length is 0 or less).
template <typename Keep>
void regex_tokens(const RegexPattern& pattern, std::string_view text, bool gaps, int min_length,
                  std::vector<std::string_view>& groups, Keep&& keep) {
  const auto offer = [&](std::string_view token) {
    if (min_length <= 0 || token.size() >= static_cast<size_t>(min_length)) keep(token);
  };
  MatchScanner scanner(pattern, text);
  size_t segment_start = 0;
  bool matched = false;
  while (scanner.next(groups)) {
    matched = true;
    if (gaps) {
      const size_t begin = static_cast<size_t>(groups[0].data() - text.data());
      offer(text.substr(segment_start, begin - segment_start));
      segment_start = begin + groups[0].size();
    } else {
      offer(groups[0]);
    }
  }
  if (gaps) {
    if (!matched) {
      offer(text);
    } else if (segment_start < text.size()) {
      offer(text.substr(segment_start));
    }
  }
}

}  // namespace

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
  const int rows = n_rows > 0 ? n_rows : 0;

  // The rows' texts lower-cased once, and the spans of their tokens: the matches are found once.
  // Past the block budget the spans are only counted, since such a matrix is refused.
  uint64_t text_bytes = 0;
  for (int r = 0; r < rows; ++r) text_bytes = saturating_add(text_bytes, row_text(in, r).size());
  ListCharge lists;
  lists.add(text_bytes);
  std::string lowered;
  lowered.reserve(text_bytes);
  for (int r = 0; r < rows; ++r) lowered.append(row_text(in, r));
  lowercase_in_place(lowered);
  std::vector<TokenSpan> spans;
  bool spans_kept = true;
  uint64_t tokens_seen = 0;
  TokenCounts counts(static_cast<size_t>(rows));
  std::vector<std::string_view> groups;
  uint64_t text_start = 0;
  for (int r = 0; r < rows; ++r) {
    const std::string_view text =
        std::string_view(lowered).substr(text_start, row_text(in, r).size());
    text_start += text.size();
    uint64_t& tokens = counts.tokens[static_cast<size_t>(r)];
    regex_tokens(*compiled, text, gaps, min_length, groups, [&](std::string_view token) {
      ++tokens;
      counts.bytes[static_cast<size_t>(r)] += token.size();
      spans_kept =
          spans_kept && saturating_mul(++tokens_seen, sizeof(std::string)) <= store.block_budget;
      if (!spans_kept) return;
      lists.add(sizeof(TokenSpan));
      spans.push_back({static_cast<uint64_t>(token.data() - lowered.data()), token.size()});
    });
    if (Status s = refuse_wide_token_row(store, op_name, r, tokens, 0); !s.ok()) return s;
  }
  size_t next = 0;
  return store_matrix(store, outputs, TokenMatrixMaker(store, op_name, counts),
                      [&](int r, TokenWriter& writer) {
                        // A matrix of more cells than the spans kept is refused before it is made.
                        if (!spans_kept) throw std::logic_error("token spans not kept");
                        for (uint64_t k = 0; k < counts.tokens[static_cast<size_t>(r)]; ++k) {
                          const TokenSpan& span = spans[next++];
                          writer.add(std::string_view(lowered).substr(span.start, span.length));
                        }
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
  TokenCounts counts(static_cast<size_t>(rows));
  counts.beside.assign(static_cast<size_t>(rows), 0);
  std::vector<std::string_view> toks;
  std::vector<uint64_t> prefix;
  std::vector<uint64_t> sums;
  uint64_t total_bytes = 0;
  for (int r = 0; r < rows; ++r) {
    const size_t k = static_cast<size_t>(r);
    collect_row_tokens(in, r, toks);
    const int64_t length = static_cast<int64_t>(toks.size());
    const int64_t n_high = std::min<int64_t>(n_max, length);
    if (n_min > n_high) continue;
    prefix.assign(toks.size() + 1, 0);
    for (size_t i = 0; i < toks.size(); ++i) prefix[i + 1] = prefix[i] + toks[i].size();
    counts.bytes[k] = ngram_bytes(prefix, n_min, n_high, sums);
    counts.beside[k] = counts.bytes[k];
    for (int64_t n = n_min; n <= n_high; ++n) {
      counts.tokens[k] += static_cast<uint64_t>(length - n + 1);
    }
    total_bytes = saturating_add(total_bytes, counts.bytes[k]);
  }
  // Judged before they are made, with the token matrix they fill: past the block budget, the
  // earliest row that passes it alone is refused as a run of that row alone refuses it.
  if (total_bytes > store.block_budget) {
    for (int r = 0; r < rows; ++r) {
      const size_t k = static_cast<size_t>(r);
      if (counts.bytes[k] > store.block_budget) {
        return refuse_row(store, r, op_name + ": the n-grams", counts.bytes[k]);
      }
      if (Status s = refuse_wide_token_row(store, op_name, r, counts.tokens[k], counts.beside[k]);
          !s.ok()) {
        return s;
      }
    }
    if (Status s = judge_block_bytes(store, rows, op_name + ": the n-grams", total_bytes);
        !s.ok()) {
      return s;
    }
  }

  // The n-grams' bytes are charged with the matrix's cells, before they are made.
  return store_matrix(store, outputs, TokenMatrixMaker(store, op_name, counts),
                      [&](int r, TokenWriter& writer) {
                        collect_row_tokens(in, r, toks);
                        const int64_t length = static_cast<int64_t>(toks.size());
                        const int64_t n_high = std::min<int64_t>(n_max, length);
                        for (int64_t n = n_min; n <= n_high; ++n) {
                          for (int64_t i = 0; i + n <= length; ++i) {
                            size_t bytes = static_cast<size_t>(n - 1);
                            for (int64_t j = i; j < i + n; ++j)
                              bytes += toks[static_cast<size_t>(j)].size();
                            char* out = writer.add(bytes);
                            for (int64_t j = i; j < i + n; ++j) {
                              const std::string_view token = toks[static_cast<size_t>(j)];
                              if (j > i) *out++ = ' ';
                              std::memcpy(out, token.data(), token.size());
                              out += token.size();
                            }
                          }
                        }
                      });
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
  const int rows = n_rows > 0 ? n_rows : 0;

  // Each token is looked up once; what the lookups decided, one byte a cell of the input, makes
  // the matrix.
  const int64_t cols = in.cols > 0 ? in.cols : 0;
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  ListCharge lists;
  lists.add(cells);
  std::vector<unsigned char> kept(cells, 0);
  TokenCounts counts(static_cast<size_t>(rows));
  std::string key;
  for (int r = 0; r < rows; ++r) {
    const int64_t first = static_cast<int64_t>(r) * cols;
    for (int64_t c = 0; c < cols; ++c) {
      const std::string_view token = string_at(in, first + c);
      if (token.empty()) continue;
      key.assign(token);
      if (!case_sensitive) lowercase_in_place(key);
      if (stop_words.count(key) != 0) continue;
      kept[static_cast<size_t>(first + c)] = 1;
      ++counts.tokens[static_cast<size_t>(r)];
      counts.bytes[static_cast<size_t>(r)] += token.size();
    }
    if (Status s =
            refuse_wide_token_row(store, op_name, r, counts.tokens[static_cast<size_t>(r)], 0);
        !s.ok()) {
      return s;
    }
  }
  return store_matrix(store, outputs, TokenMatrixMaker(store, op_name, counts),
                      [&](int r, TokenWriter& writer) {
                        const int64_t first = static_cast<int64_t>(r) * cols;
                        for (int64_t c = 0; c < cols; ++c) {
                          if (kept[static_cast<size_t>(first + c)] != 0) {
                            writer.add(string_at(in, first + c));
                          }
                        }
                      });
}

}  // namespace zyvo::rt::impl
