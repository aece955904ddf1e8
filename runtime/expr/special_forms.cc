#include "runtime/expr/special_forms.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>

#include "runtime/expr/function_kernels.h"

namespace zyvo::rt::impl {
namespace {

using Columns = std::vector<std::vector<float>>;

constexpr float kDefaultLeakySlope = 0.01f;

constexpr std::string_view kSpecialForms[] = {"if",         "clamp",        "coalesce",
                                              "leaky_relu", "fill_missing", "replace_missing"};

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

std::vector<float> coalesce_form(const Columns& args, size_t n) {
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

}  // namespace

std::span<const std::string_view> special_form_names() noexcept { return kSpecialForms; }

bool accepts_special_form(std::string_view name, size_t n_args) noexcept {
  if (name == "if" || name == "clamp") return n_args == 3;
  if (name == "coalesce") return true;
  if (name == "leaky_relu") return n_args >= 1;
  if (name == "fill_missing" || name == "replace_missing") return n_args == 2;
  return false;
}

std::optional<std::vector<float>> apply_special_form(std::string_view name, Columns& args, int n) {
  if (!accepts_special_form(name, args.size())) return std::nullopt;
  const size_t rows = n > 0 ? static_cast<size_t>(n) : 0;
  if (name == "if") return if_form(args, rows);
  if (name == "clamp") return clamp_form(args, rows);
  if (name == "coalesce") return coalesce_form(args, rows);
  if (name == "leaky_relu") return leaky_relu_form(args, rows);
  return fill_missing_form(args, rows);
}

}  // namespace zyvo::rt::impl
