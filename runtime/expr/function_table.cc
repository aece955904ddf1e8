/*
 * Binds numeric function names to kernels that share one signature, so a caller can find a name
 * and run its kernel over n rows without knowing which function it is. The fn_ kernels are bound
 * directly, while the scalar wrappers below become kernels through two loop templates. Each name
 * list exists twice: as written, for enumeration, and sorted at compile time, for binary search.
 * Static assertions stop the build when a name is repeated, which the lookups depend on.
 */
#include "runtime/expr/function_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace zyvo::rt::impl {
namespace {

// Kernels of the functions that call the math library once per row. Guarded cases give the
// guard NaN; otherwise NaN arguments pass through the library function.
float guard_nan() { return std::bit_cast<float>(kGuardNaNBits); }

// F is a template argument, so each instantiation is a plain function that fits the table's kernel
// pointer. The second list is unnamed and never read, which lets one-argument functions share the
// two-argument signature.
template <float (*F)(float)>
void each_row(const float* a, const float*, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = F(a[i]);
}
// Reads both lists at the same row, so a and b must each hold at least n values.
template <float (*F)(float, float)>
void each_row_pair(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = F(a[i], b[i]);
}

// The zero test catches -0 as well as +0. The result takes the sign of a, as std::fmod defines it:
// mod(-7, 3) is -1, not 2.
float mod(float a, float b) { return b == 0.0f || std::isinf(a) ? guard_nan() : std::fmod(a, b); }
float exp_e(float a) { return std::exp(a); }
float exp_2(float a) { return std::exp2(a); }
// Logarithms are defined for positive arguments only: 0 gives NaN, not -infinity.
float log_e(float a) { return a > 0.0f ? std::log(a) : guard_nan(); }
// A NaN argument also fails a > 0, so it comes back as the guard NaN rather than with its own
// bits.
float log_2(float a) { return a > 0.0f ? std::log2(a) : guard_nan(); }
float log_10(float a) { return a > 0.0f ? std::log10(a) : guard_nan(); }
// Unlike the logarithms above this one has no guard: -1 gives -infinity, and anything below -1
// gives the library's NaN.
float log_1p(float a) { return std::log1p(a); }
float cube_root(float a) { return std::cbrt(a); }
// std::pow returns 1 for pow(x, 0) and pow(1, y) even when the other argument is NaN, so a NaN
// input does not always give a NaN row.
float power(float a, float b) { return std::pow(a, b); }
float sine(float a) { return std::sin(a); }
float cosine(float a) { return std::cos(a); }
float tangent(float a) { return std::tan(a); }
float arc_sine(float a) { return std::asin(a); }
float arc_cosine(float a) { return std::acos(a); }
float arc_tangent(float a) { return std::atan(a); }
float arc_tangent2(float a, float b) { return std::atan2(a, b); }
float hyperbolic_tangent(float a) { return std::tanh(a); }
// For a very negative a, std::exp(-a) overflows to infinity and the quotient becomes 0, so the
// result stays within 0 and 1.
float sigmoid(float a) { return 1.0f / (1.0f + std::exp(-a)); }
// log1p keeps small results: at a = -20, exp(a) is about 2e-9, which adding to 1.0f first would
// round away.
float softplus(float a) { return std::log1p(std::exp(a)); }

// The array size must match the number of entries: a larger size would leave an entry with an
// empty name and a null kernel. No entry sets reads, so each keeps the default kEachRow.
constexpr std::array<BuiltinFunction, 55> kFunctionsInTableOrder = {{
    {"add", fn_add, 2},
    {"subtract", fn_subtract, 2},
    {"multiply", fn_multiply, 2},
    {"divide", fn_divide, 2},
    {"negate", fn_negate, 1},
    {"abs", fn_abs, 1},
    {"mod", each_row_pair<mod>, 2},
    {"exp", each_row<exp_e>, 1},
    {"exp2", each_row<exp_2>, 1},
    {"log", each_row<log_e>, 1},
    {"log2", each_row<log_2>, 1},
    {"log10", each_row<log_10>, 1},
    {"log1p", each_row<log_1p>, 1},
    {"sqrt", fn_sqrt, 1},
    {"cbrt", each_row<cube_root>, 1},
    {"pow", each_row_pair<power>, 2},
    {"square", fn_square, 1},
    {"sign", fn_sign, 1},
    {"sin", each_row<sine>, 1},
    {"cos", each_row<cosine>, 1},
    {"tan", each_row<tangent>, 1},
    {"asin", each_row<arc_sine>, 1},
    {"acos", each_row<arc_cosine>, 1},
    {"atan", each_row<arc_tangent>, 1},
    {"atan2", each_row_pair<arc_tangent2>, 2},
    {"floor", fn_floor, 1},
    {"ceil", fn_ceil, 1},
    {"round", fn_round, 1},
    {"trunc", fn_trunc, 1},
    {"min", fn_min, 2},
    {"max", fn_max, 2},
    {"equal", fn_equal, 2},
    {"not_equal", fn_not_equal, 2},
    {"less", fn_less, 2},
    {"less_or_equal", fn_less_or_equal, 2},
    {"greater", fn_greater, 2},
    {"greater_or_equal", fn_greater_or_equal, 2},
    {"logical_and", fn_logical_and, 2},
    {"logical_or", fn_logical_or, 2},
    {"logical_not", fn_logical_not, 1},
    {"sigmoid", each_row<sigmoid>, 1},
    {"tanh", each_row<hyperbolic_tangent>, 1},
    {"relu", fn_relu, 1},
    {"softplus", each_row<softplus>, 1},
    {"is_missing", fn_is_missing, 1},
    {"is_not_missing", fn_is_not_missing, 1},
    // Aliases share the kernel of the function they stand for.
    {"sub", fn_subtract, 2},
    {"mul", fn_multiply, 2},
    {"div", fn_divide, 2},
    {"neg", fn_negate, 1},
    {"greater_than", fn_greater, 2},
    {"less_than", fn_less, 2},
    {"and", fn_logical_and, 2},
    {"or", fn_logical_or, 2},
    {"not", fn_logical_not, 1},
}};

constexpr std::array<std::string_view, 30> kStringFunctionsInListOrder = {
    "concat",         "lower",   "upper",         "trim",   "ltrim",  "rtrim",
    "substring",      "substr",  "left",          "right",  "length", "char_length",
    "regexp_replace", "replace", "split",         "lpad",   "rpad",   "repeat",
    "reverse",        "initcap", "translate",     "ascii",  "base64", "unbase64",
    "decode",         "encode",  "format_string", "printf", "nvl",    "nvl2"};

constexpr auto kFunctionsByName = [] {
  auto sorted = kFunctionsInTableOrder;
  // The order is by character, so "log" < "log10" < "log1p" < "log2". The comparison in
  // find_builtin_function must stay the same as this one, or the binary search misses names.
  std::sort(sorted.begin(), sorted.end(),
            [](const BuiltinFunction& x, const BuiltinFunction& y) { return x.name < y.name; });
  return sorted;
}();

constexpr auto kStringFunctionsByName = [] {
  auto sorted = kStringFunctionsInListOrder;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();

template <typename Sorted>
constexpr bool names_distinct(const Sorted& sorted, auto name_of) {
  // Equal names are neighbours after sorting, so comparing adjacent pairs is enough.
  for (size_t i = 1; i < sorted.size(); ++i)
    if (name_of(sorted[i - 1]) == name_of(sorted[i])) return false;
  return true;
}
// With a repeated name the lookup would return whichever entry std::sort happened to place first,
// since that sort is not stable.
static_assert(names_distinct(kFunctionsByName, [](const BuiltinFunction& f) { return f.name; }));
static_assert(names_distinct(kStringFunctionsByName, [](std::string_view s) { return s; }));

}  // namespace

const BuiltinFunction* find_builtin_function(std::string_view name) noexcept {
  const auto it = std::lower_bound(
      kFunctionsByName.begin(), kFunctionsByName.end(), name,
      [](const BuiltinFunction& entry, std::string_view key) { return entry.name < key; });
  // lower_bound gives the first entry not less than the key, which may be another function: "logs"
  // lands on "max". Hence the equality test. The pointer refers to the sorted copy, so it is not
  // an element of the span builtin_functions() returns.
  return it != kFunctionsByName.end() && it->name == name ? &*it : nullptr;
}

std::span<const BuiltinFunction> builtin_functions() noexcept { return kFunctionsInTableOrder; }

std::span<const std::string_view> string_function_names() noexcept {
  return kStringFunctionsInListOrder;
}

bool is_string_function(std::string_view name) noexcept {
  return std::binary_search(kStringFunctionsByName.begin(), kStringFunctionsByName.end(), name);
}

}  // namespace zyvo::rt::impl
