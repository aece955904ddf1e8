// The work rules of the text operators (work_rules.h). A row's text comes from its strings; a
// token matrix is as wide as its widest row's tokens, each token at least one byte.
#include <algorithm>
#include <string>

#include "runtime/core/tensor_size.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/regex_shape.h"
#include "runtime/ops/work_rules.h"

namespace zyvo::rt::impl {
namespace {

int64_t as_width(uint64_t cols) {
  return static_cast<int64_t>(std::clamp<uint64_t>(cols, 1, INT64_MAX));
}

// Strings of `in`'s shape whose text is at most `chars` over all rows and `widest` in a row.
ValueWork strings_like(const ValueWork& in, uint64_t chars, uint64_t widest) {
  return ValueWork{in.rows, in.cols, chars, widest, true};
}

// The bytes `text` becomes when each of its matches, at most (text + one a string) of them,
// takes up to `added` more bytes.
uint64_t grown(uint64_t text, uint64_t matches, uint64_t added) {
  return saturating_add(text, saturating_mul(matches, added));
}

// A token matrix of `tokens` columns a row, over `in`'s rows and text scanned in `scan_steps`:
// each row's list of tokens, then the matrix they move into.
NodeWork tokens_of(const WorkReads& reads, uint64_t tokens, uint64_t scan_steps) {
  const ValueWork in = first_input(reads);
  NodeWork work;
  const ValueWork out{reads.rows, as_width(tokens), in.chars, in.widest_chars, true};
  work.steps = saturating_add(read_steps(in), scan_steps);
  work.steps = saturating_add(work.steps, saturating_mul(make_steps(out), 2));
  work.outputs.push_back(out);
  return work;
}

// The count of n-gram sizes n_min .. n_high and the sum of those sizes.
struct GramSizes {
  uint64_t sizes = 0;
  uint64_t size_sum = 0;
};

GramSizes gram_sizes(const AttrMap& attrs, uint64_t tokens) {
  const uint64_t n_min = count_of(std::max(attr_i(attrs, "n_min", 2), 1));
  const uint64_t n_high = std::min<uint64_t>(count_of(attr_i(attrs, "n_max", 2)), tokens);
  if (n_min > n_high) return {};
  const uint64_t sizes = n_high - n_min + 1;
  return {sizes, saturating_mul(sizes, n_min + n_high) / 2};
}

// The scans of `pattern` over `in`: each byte at the cost of the pattern's program; where its
// searches may scan the rest of their row for each match, each match's row too.
uint64_t regex_scan_steps(const std::string& pattern, const ValueWork& in) {
  const RegexShape shape = regex_shape(pattern);
  uint64_t steps = saturating_mul(in.chars, saturating_add(kRegexCharSteps, shape.size));
  if (!shape.linear) {
    const uint64_t matches = saturating_add(in.chars, in.cells());
    const uint64_t per_byte = saturating_add(kRegexOverscanSteps, shape.size / 8);
    steps =
        saturating_add(steps, saturating_mul(saturating_mul(matches, in.widest_chars), per_byte));
  }
  return steps;
}

}  // namespace

NodeWork string_replace_work(const AttrMap& attrs, const WorkReads& reads, size_t, uint64_t) {
  const ValueWork in = first_input(reads);
  const uint64_t old_size = attr_s(attrs, "old", "").size();
  const uint64_t new_size = attr_s(attrs, "new", "").size();
  NodeWork work;
  ValueWork out = strings_like(in, in.chars, in.widest_chars);
  if (old_size > 0 && new_size > old_size) {
    const uint64_t added = new_size - old_size;
    out.chars = grown(in.chars, in.chars / old_size, added);
    out.widest_chars = grown(in.widest_chars, in.widest_chars / old_size, added);
  }
  // A search compares up to the pattern's length at every byte.
  work.steps = saturating_add(read_steps(in), saturating_mul(in.chars, old_size));
  work.steps = saturating_add(work.steps, make_steps(out));
  work.outputs.push_back(out);
  return work;
}

NodeWork regex_replace_work(const AttrMap& attrs, const WorkReads& reads, size_t, uint64_t) {
  const ValueWork in = first_input(reads);
  const std::string pattern = attr_s(attrs, "pattern", "");
  const std::string replacement = attr_s(attrs, "replacement", "");
  // Every match adds the replacement's text and, for each group it names, up to the match: at
  // most the whole text again for each "$" in it.
  const uint64_t groups =
      static_cast<uint64_t>(std::count(replacement.begin(), replacement.end(), '$'));
  const uint64_t matches = saturating_add(in.chars, in.cells());
  const uint64_t row_matches = saturating_add(in.widest_chars, count_of(in.cols));
  const uint64_t literal = replacement.size();
  ValueWork out =
      strings_like(in, grown(grown(in.chars, matches, literal), groups, in.chars),
                   grown(grown(in.widest_chars, row_matches, literal), groups, in.widest_chars));
  NodeWork work;
  work.steps = saturating_add(read_steps(in), regex_scan_steps(pattern, in));
  work.steps = saturating_add(work.steps, saturating_mul(matches, kRegexMatchSteps));
  work.steps = saturating_add(work.steps, make_steps(out));
  work.outputs.push_back(out);
  return work;
}

NodeWork tokenizer_work(const AttrMap&, const WorkReads& reads, size_t, uint64_t) {
  // Tokens are split at whitespace: one byte of text and one of space each, but the last.
  const ValueWork in = first_input(reads);
  return tokens_of(reads, in.widest_chars / 2 + 1, saturating_mul(in.chars, kCharSteps));
}

NodeWork regex_tokenizer_work(const AttrMap& attrs, const WorkReads& reads, size_t, uint64_t) {
  // A token may be as short as a byte (or empty, where short tokens are kept), one a match.
  const ValueWork in = first_input(reads);
  NodeWork work = tokens_of(reads, saturating_add(in.widest_chars, 1),
                            regex_scan_steps(attr_s(attrs, "pattern", "\\s+"), in));
  const uint64_t matches = saturating_add(in.chars, count_of(in.rows));
  work.steps = saturating_add(work.steps, saturating_mul(matches, kRegexMatchSteps));
  return work;
}

NodeWork ngram_work(const AttrMap& attrs, const WorkReads& reads, size_t, uint64_t) {
  const ValueWork in = first_input(reads);
  const uint64_t tokens = count_of(in.cols);
  const GramSizes n = gram_sizes(attrs, tokens);
  // A row's n-grams of size n are at most its tokens, each token in at most n of them with a
  // space after it.
  const uint64_t row_text = saturating_add(in.widest_chars, tokens);
  const uint64_t all_text = saturating_add(in.chars, in.cells());
  const ValueWork out{reads.rows, as_width(saturating_mul(n.sizes, tokens)),
                      saturating_mul(n.size_sum, all_text), saturating_mul(n.size_sum, row_text),
                      true};
  NodeWork work;
  work.steps = saturating_add(read_steps(in), make_steps(out));
  work.outputs.push_back(out);
  return work;
}

NodeWork token_vector_work(const AttrMap&, const WorkReads& reads, size_t, uint64_t fixed_cols) {
  // Each token hashed and looked up, into a row as wide as the table.
  const ValueWork in = first_input(reads);
  const ValueWork out = numbers_work(reads.rows, as_width(fixed_cols));
  NodeWork work;
  work.steps = saturating_add(read_steps(in, kLookupSteps), make_steps(out));
  work.outputs.push_back(out);
  return work;
}

NodeWork embedding_work(const AttrMap&, const WorkReads& reads, size_t, uint64_t fixed_cols) {
  // Each token looked up and its embedding added into its row's.
  const ValueWork in = first_input(reads);
  const ValueWork out = numbers_work(reads.rows, as_width(fixed_cols));
  const uint64_t per_token = saturating_add(kLookupSteps, saturating_mul(fixed_cols, kCellSteps));
  NodeWork work;
  work.steps = saturating_add(read_steps(in, per_token), make_steps(out));
  work.outputs.push_back(out);
  return work;
}

}  // namespace zyvo::rt::impl
