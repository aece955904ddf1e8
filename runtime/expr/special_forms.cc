#include "runtime/expr/special_forms.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

#include "runtime/expr/function_kernels.h"

namespace zyvo::rt::impl {
namespace {

using Columns = std::vector<std::vector<float>>;

constexpr float kDefaultLeakySlope = 0.01f;

// Row i of the result is `pick(i, first argument at row i)`, written over the first argument's
// list, which is consumed.
template <typename Pick>
std::vector<float> rows_into_first(Columns& args, size_t n, Pick pick) {
  std::vector<float> out = std::move(args[0]);
  for (size_t i = 0; i < n; ++i) out[i] = pick(i, out[i]);
  return out;
}

// A zero condition (+0 or -0) selects the else branch; NaN is not zero and selects the then branch.
std::vector<float> if_form(Columns& args, size_t n) {
  const std::vector<float>& then_values = args[1];
  const std::vector<float>& else_values = args[2];
  return rows_into_first(args, n, [&](size_t i, float condition) {
    return condition == 0.0f ? else_values[i] : then_values[i];
  });
}

// min(x, hi) then max(., lo), each keeping its left side when the comparison fails, so a NaN x
// gives lo, a NaN lo gives NaN and a NaN hi bounds from below only.
std::vector<float> clamp_form(Columns& args, size_t n) {
  const std::vector<float>& lo = args[1];
  const std::vector<float>& hi = args[2];
  return rows_into_first(args, n, [&](size_t i, float x) {
    const float m = hi[i] < x ? hi[i] : x;
    return m > lo[i] ? m : lo[i];
  });
}

std::vector<float> coalesce_form(Columns& args, size_t n) {
  std::vector<float> out(n, std::bit_cast<float>(kGuardNaNBits));
  for (size_t i = 0; i < n; ++i) {
    for (const std::vector<float>& candidate : args) {
      if (!std::isnan(candidate[i])) {
        out[i] = candidate[i];
        break;
      }
    }
  }
  return out;
}

// The slope is the second argument's value in the first row, for every row; with no rows it is
// never read.
std::vector<float> leaky_relu_form(Columns& args, size_t n) {
  const float slope = args.size() >= 2 && n > 0 ? args[1][0] : kDefaultLeakySlope;
  return rows_into_first(args, n, [&](size_t, float x) { return x > 0.0f ? x : slope * x; });
}

std::vector<float> fill_missing_form(Columns& args, size_t n) {
  const std::vector<float>& replacement = args[1];
  return rows_into_first(args, n,
                         [&](size_t i, float x) { return std::isnan(x) ? replacement[i] : x; });
}

constexpr size_t kAnyNumber = std::numeric_limits<size_t>::max();

// One form: its rule on the number of arguments, its row law (how many arguments it reads, and
// the one it reads from the first row alone, if any) and its computation.
struct SpecialForm {
  std::string_view name;
  size_t min_args = 0;
  size_t max_args = 0;   // kAnyNumber: no bound
  size_t read_args = 0;  // arguments from this position on are evaluated and not read
  std::optional<size_t> first_row_argument;
  std::vector<float> (*apply)(Columns& args, size_t n) = nullptr;
};

constexpr SpecialForm kForms[] = {
    {"if", 3, 3, 3, std::nullopt, if_form},
    {"clamp", 3, 3, 3, std::nullopt, clamp_form},
    {"coalesce", 0, kAnyNumber, kAnyNumber, std::nullopt, coalesce_form},
    // The slope, argument 1, is its value in the first row, used for every row.
    {"leaky_relu", 1, kAnyNumber, 2, 1, leaky_relu_form},
    {"fill_missing", 2, 2, 2, std::nullopt, fill_missing_form},
    {"replace_missing", 2, 2, 2, std::nullopt, fill_missing_form},
};

constexpr auto kFormNames = [] {
  std::array<std::string_view, std::size(kForms)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kForms[i].name;
  return names;
}();

// The form `name` when it takes `n_args` arguments, else null.
const SpecialForm* form_taking(std::string_view name, size_t n_args) noexcept {
  for (const SpecialForm& form : kForms) {
    if (form.name == name) {
      return n_args >= form.min_args && n_args <= form.max_args ? &form : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> special_form_names() noexcept { return kFormNames; }

bool accepts_special_form(std::string_view name, size_t n_args) noexcept {
  return form_taking(name, n_args) != nullptr;
}

ArgumentRead special_form_read(std::string_view name, size_t position, size_t n_args) noexcept {
  const SpecialForm* form = form_taking(name, n_args);
  if (form == nullptr || position >= n_args || position >= form->read_args) {
    return ArgumentRead::kNotRead;
  }
  return position == form->first_row_argument ? ArgumentRead::kFirstRow : ArgumentRead::kEachRow;
}

std::optional<std::vector<float>> apply_special_form(std::string_view name, Columns& args, int n) {
  const SpecialForm* form = form_taking(name, args.size());
  if (form == nullptr) return std::nullopt;
  return form->apply(args, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace zyvo::rt::impl
