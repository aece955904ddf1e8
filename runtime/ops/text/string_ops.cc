// Lowercase, Trim, NormalizeWhitespace, StringReplace and RegexReplace: every string of a STRING
// tensor mapped to a new one, through one driver.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/c_locale.h"
#include "runtime/ops/text/regex_engine.h"
#include "runtime/ops/text/text_ops.h"
#include "runtime/ops/text/token_matrix.h"

namespace zyvo::rt::impl {
namespace {

// The bytes a call may still produce. The replacing operators grow their strings by what the
// model's replacement says for every match the request's text holds; the product is held to the
// allowance of the input, and a per-string function stops early once it is spent.
struct OutputBudget {
  uint64_t remaining = 0;
  bool exceeded = false;

  // False (and marks the budget spent) when `size` bytes do not fit.
  bool fits(uint64_t size) {
    if (size <= remaining) return true;
    exceeded = true;
    return false;
  }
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

  const uint64_t carried = carried_by(in);
  OutputBudget budget{request_allowance(carried)};
  Tensor out = empty_string_tensor(rows, cols);
  std::vector<std::string>& strings = out.extras->strings;
  for (size_t k = 0; k < strings.size(); ++k) {
    strings[k] = fn(string_at(in, static_cast<int64_t>(k)), budget);
    if (budget.exceeded || !budget.fits(strings[k].size())) {
      return op_error(prefixed, "output exceeds the allowance of " +
                                    std::to_string(request_allowance(carried)) +
                                    " bytes for an input of " + std::to_string(carried) + " bytes");
    }
    budget.remaining -= strings[k].size();
  }
  store_output(store, outputs, std::move(out));
  return Status();
}

std::string str_trim(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && is_c_space(s[first])) ++first;
  size_t last = s.size();
  while (last > first && is_c_space(s[last - 1])) --last;
  return std::string(s.substr(first, last - first));
}

std::string str_normalize_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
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

}  // namespace

Status op_lowercase(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap&) {
  return string_map(store, n_rows, inputs, outputs, "Lowercase",
                    [](std::string_view s, OutputBudget&) { return str_lowercase(s); });
}

Status op_trim(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs, const AttrMap&) {
  return string_map(store, n_rows, inputs, outputs, "Trim",
                    [](std::string_view s, OutputBudget&) { return str_trim(s); });
}

Status op_normalize_whitespace(ValueStore& store, int n_rows,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const AttrMap&) {
  return string_map(store, n_rows, inputs, outputs, "NormalizeWhitespace",
                    [](std::string_view s, OutputBudget&) { return str_normalize_ws(s); });
}

Status op_string_replace(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs) {
  const std::string old_text = attr_s(attrs, "old", "");
  const std::string new_text = attr_s(attrs, "new", "");
  const bool replace_all = attr_b(attrs, "replace_all", true);
  return string_map(store, n_rows, inputs, outputs, "StringReplace",
                    [&](std::string_view s, OutputBudget& budget) {
                      if (old_text.empty()) return std::string(s);
                      std::string out;
                      out.reserve(s.size());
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
                            expand_replacement(replacement, s, groups, &out, budget.remaining);
                        copied = begin + groups[0].size();
                        if (!within || !budget.fits(out.size())) {
                          budget.exceeded = true;
                          return out;
                        }
                      }
                      out.append(s.substr(copied));
                      return out;
                    });
}

}  // namespace zyvo::rt::impl
