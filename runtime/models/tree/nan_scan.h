// The missing-value scan of the tree-ensemble driver: whether a block of input values holds a
// NaN, eight floats or four doubles per step, with a portable scalar twin for tests.
// Pure functions over the caller's memory: safe from any thread.
#pragma once

#include <cstdint>

namespace zyvo::rt::impl {

// True when any of the n values from `data` on is NaN; n <= 0 gives false.
bool contains_nan(const float* data, int64_t n);
bool contains_nan(const double* data, int64_t n);

// The element-by-element reference of contains_nan.
template <typename T>
bool contains_nan_scalar(const T* data, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (data[i] != data[i]) return true;
  }
  return false;
}

}  // namespace zyvo::rt::impl
