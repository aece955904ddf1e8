// Lowercase, Trim, NormalizeWhitespace, StringReplace and RegexReplace: every string of a STRING
// tensor mapped to a new one, through one driver.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/core/tensor_size.h"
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

// The bytes the string being made may still take, and its charge as it grows. The replacing
// operators grow their strings by what the model's replacement says for every match the
// request's text holds; what they add to a run's text is held to its block budget, and a
// per-string function stops early once it is spent. Every string made is charged to the
// prediction's working memory as it grows: the replacing operators' match by match, the others'
// (whose length the input tells) before it is made.
class OutputBudget {
 public:
  OutputBudget(uint64_t remaining, GrowingCharge& charge)
      : remaining_(remaining), charge_(charge) {}

  // False (and marks the budget spent) when a string of `size` bytes does not fit; else charges
  // what it has grown by.
  bool fits(uint64_t size) {
    if (size > remaining_) {
      exceeded_ = true;
      return false;
    }
    made(size);
    return true;
  }
  // The string has, or is about to have, `size` bytes: charges what it has grown by.
  void made(uint64_t size) {
    if (size <= charged_) return;
    charge_.add(size - charged_);
    charged_ = size;
  }
  void spend() { exceeded_ = true; }
  bool exceeded() const { return exceeded_; }
  uint64_t remaining() const { return remaining_; }

 private:
  uint64_t remaining_;
  GrowingCharge& charge_;
  uint64_t charged_ = 0;  // of the string being made
  bool exceeded_ = false;
};

// Maps every string of the first input through fn(std::string_view, OutputBudget&) into a STRING
// tensor of the run's rows and the input's columns, stored under the first output.
template <typename Fn>
Status string_map(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, const char* op_name, Fn&& fn) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string prefixed = std::string("zyvo.text/") + op_name;
  const Tensor& in = store.get(inputs[0]);
  if (in.dtype != DataType::STRING) return op_error(prefixed, "input must be a string tensor");
  if (Status s = require_rows(prefixed, inputs[0], in, n_rows); !s.ok()) return s;
  const int rows = n_rows > 0 ? n_rows : 0;
  const int cols = in.cols > 0 ? in.cols : 0;
  if (Status s = check_output_elements(prefixed, "output", rows, cols); !s.ok()) return s;

  Tensor out = empty_string_tensor(rows, cols);
  std::vector<std::string>& strings = out.extras->strings;
  GrowingCharge charge(out);
  // What a row adds is judged on its own first, as a run of that row alone judges it, and then
  // with the rows before it in the run.
  const std::string subject = prefixed + ": the growth of the replaced strings";
  uint64_t run_seen = 0;  // the input's bytes so far
  uint64_t run_made = 0;  // the output's
  for (int r = 0; r < rows; ++r) {
    uint64_t seen = 0;
    uint64_t made = 0;
    for (int c = 0; c < cols; ++c) {
      const size_t k = static_cast<size_t>(r) * cols + c;
      const std::string_view source = string_at(in, static_cast<int64_t>(k));
      seen += source.size();
      const uint64_t allowed = saturating_add(store.block_budget, seen);
      OutputBudget budget(allowed > made ? allowed - made : 0, charge);
      strings[k] = fn(source, budget);
      made = saturating_add(made, strings[k].size());
      if (budget.exceeded() || made > allowed) {
        // Stopped past the budget: at least one byte past it, whatever was kept of the string.
        const uint64_t growth = std::max(made > seen ? made - seen : 0, store.block_budget + 1);
        return refuse_row(store, r, subject, growth, true);
      }
      budget.made(strings[k].size());
    }
    run_seen += seen;
    run_made = saturating_add(run_made, made);
    if (run_made > saturating_add(run_seen, store.block_budget)) {
      return judge_block_bytes(store, rows, subject, run_made - run_seen, true);
    }
  }
  store_output(store, outputs, std::move(out));
  return Status();
}

// `s` without the whitespace at its ends.
std::string_view trimmed(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && is_c_space(s[first])) ++first;
  size_t last = s.size();
  while (last > first && is_c_space(s[last - 1])) --last;
  return s.substr(first, last - first);
}

// The length of `s` with each run of whitespace made one space.
size_t normalized_length(std::string_view s) {
  size_t length = 0;
  bool previous_space = false;
  for (const char c : s) {
    const bool space = is_c_space(c);
    length += space && previous_space ? 0 : 1;
    previous_space = space;
  }
  return length;
}

// `s` with each run of whitespace made one space, charged before it is made.
std::string normalized_whitespace(std::string_view s, OutputBudget& budget) {
  const size_t length = normalized_length(s);
  budget.made(length);
  std::string out;
  out.reserve(length);
  bool previous_space = false;
  for (const char c : s) {
    if (is_c_space(c)) {
      if (!previous_space) out.push_back(' ');
      previous_space = true;
    } else {
      out.push_back(c);
      previous_space = false;
    }
  }
  return out;
}

// From this many bytes on, StringReplace counts its matches before it makes a string.
constexpr size_t kCountedReplace = 4096;

// The length of `s` with `old_text` (not empty) replaced by `new_text`, each match from the left
// or, without `replace_all`, the first.
uint64_t replaced_length(std::string_view s, std::string_view old_text, std::string_view new_text,
                         bool replace_all) {
  uint64_t matches = 0;
  for (size_t p = s.find(old_text); p != std::string_view::npos;
       p = s.find(old_text, p + old_text.size())) {
    ++matches;
    if (!replace_all) break;
  }
  return saturating_add(s.size() - matches * old_text.size(),
                        saturating_mul(matches, new_text.size()));
}

}  // namespace

Status op_lowercase(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap&) {
  return string_map(store, n_rows, inputs, outputs, "Lowercase",
                    [](std::string_view s, OutputBudget& budget) {
                      budget.made(s.size());
                      return str_lowercase(s);
                    });
}

Status op_trim(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, const AttrMap&) {
  return string_map(store, n_rows, inputs, outputs, "Trim",
                    [](std::string_view s, OutputBudget& budget) {
                      const std::string_view kept = trimmed(s);
                      budget.made(kept.size());
                      return std::string(kept);
                    });
}

Status op_normalize_whitespace(ValueStore& store, int n_rows,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const AttrMap&) {
  return string_map(store, n_rows, inputs, outputs, "NormalizeWhitespace", normalized_whitespace);
}

Status op_string_replace(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs) {
  const std::string old_text = attr_s(attrs, "old", "");
  const std::string new_text = attr_s(attrs, "new", "");
  const bool replace_all = attr_b(attrs, "replace_all", true);
  return string_map(
      store, n_rows, inputs, outputs, "StringReplace",
      [&](std::string_view s, OutputBudget& budget) {
        if (old_text.empty()) {
          budget.made(s.size());
          return std::string(s);
        }
        // A long string is made at its length at once, and charged first, where
        // it fits; a short one grows as it is made.
        std::string out;
        const uint64_t length =
            s.size() < kCountedReplace ? 0 : replaced_length(s, old_text, new_text, replace_all);
        if (length != 0 && length <= budget.remaining()) {
          budget.made(length);
          out.reserve(length);
        } else {
          out.reserve(s.size());
        }
        size_t p = 0;
        while (true) {
          const size_t found = s.find(old_text, p);
          if (found == std::string_view::npos) break;
          out.append(s.substr(p, found - p));
          out.append(new_text);
          p = found + old_text.size();
          if (!budget.fits(out.size())) return out;
          if (!replace_all) break;
        }
        out.append(s.substr(p));
        return out;
      });
}

namespace {

// RegexReplace's compiled "pattern", or the refusal of an empty one or one RE2 cannot compile.
StatusOr<std::unique_ptr<RegexPattern>> replace_pattern(const AttrMap& attrs) {
  const std::string pattern = attr_s(attrs, "pattern", "");
  if (pattern.empty()) return op_error("zyvo.text/RegexReplace", "pattern is required");
  std::string error;
  std::unique_ptr<RegexPattern> compiled = RegexPattern::compile(pattern, &error);
  if (compiled == nullptr) return op_error("zyvo.text/RegexReplace", "invalid pattern: " + error);
  return compiled;
}

}  // namespace

Status check_regex_replace(const CheckContext& node) {
  return replace_pattern(node.attrs).status();
}

Status op_regex_replace(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs) {
  StatusOr<std::unique_ptr<RegexPattern>> pattern = replace_pattern(attrs);
  if (!pattern.ok()) return pattern.status();
  const std::unique_ptr<RegexPattern> compiled = std::move(pattern).value();
  const std::string replacement = attr_s(attrs, "replacement", "");
  std::vector<std::string_view> groups;
  return string_map(store, n_rows, inputs, outputs, "RegexReplace",
                    [&](std::string_view s, OutputBudget& budget) {
                      std::string out;
                      MatchScanner scanner(*compiled, s);
                      size_t copied = 0;  // the subject up to here is in `out`
                      while (scanner.next(groups)) {
                        const size_t begin = static_cast<size_t>(groups[0].data() - s.data());
                        out.append(s.substr(copied, begin - copied));
                        const bool within =
                            expand_replacement(replacement, s, groups, &out, budget.remaining());
                        copied = begin + groups[0].size();
                        if (!within || !budget.fits(out.size())) {
                          budget.spend();
                          return out;
                        }
                      }
                      out.append(s.substr(copied));
                      return out;
                    });
}

}  // namespace zyvo::rt::impl
