// The constraint of every template that exists in a float and a double variant (kernels, model
// engines, classifier publishing). A compile-time concept only; no state.
#pragma once

#include <concepts>

namespace zyvo::rt::impl {

template <typename T>
concept FloatOrDouble = std::same_as<T, float> || std::same_as<T, double>;

}  // namespace zyvo::rt::impl
