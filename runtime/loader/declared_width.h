// The width a declared input or output shape gives a flat row: the product of its dimensions
// after the first (the row dimension), worked in 64 bits. Used by graph construction for the
// output descriptors and by the model API for its widths. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace zyvo::rt::impl {

// 1 for fewer than two dimensions; nullopt when the product leaves the 64-bit range. Dimensions
// are taken whole (never cut to 32 bits), so a file cannot wrap a huge width into a small one.
template <typename Dims>
std::optional<int64_t> declared_width(const Dims& dims) {
  int64_t width = 1;
  bool first = true;
  for (const int64_t dim : dims) {
    if (first) {
      first = false;
      continue;
    }
    if (__builtin_mul_overflow(width, dim, &width)) return std::nullopt;
  }
  return width;
}

}  // namespace zyvo::rt::impl
