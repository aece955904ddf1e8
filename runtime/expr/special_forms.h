// The special forms of function application ("if", "clamp", "coalesce", "leaky_relu",
// "fill_missing", "replace_missing"): functions with their own rule on the number of arguments.
// Internal to function application; pure, safe on any number of threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/expr/argument_read.h"

namespace zyvo::rt::impl {

// The special forms' names, in the order above.
std::span<const std::string_view> special_form_names() noexcept;

// True when `name` is a special form whose rule takes `n_args` arguments.
bool accepts_special_form(std::string_view name, size_t n_args) noexcept;

// What the special form `name`, applied to `n_args` arguments it accepts, reads of argument
// `position`: "leaky_relu" reads its slope from the first row; every other argument a form reads
// is read row by row; arguments past those a form reads ("leaky_relu"'s third on) are not read.
ArgumentRead special_form_read(std::string_view name, size_t position, size_t n_args) noexcept;

// The values of the special form `name` over n rows when `name` is one and accepts
// `args.size()` arguments; nullopt otherwise (a special-form name with an argument count outside
// its rule is left to the rest of name resolution). Every list in `args` holds n values; the
// lists may be consumed.
std::optional<std::vector<float>> apply_special_form(std::string_view name,
                                                     std::vector<std::vector<float>>& args, int n);

}  // namespace zyvo::rt::impl
