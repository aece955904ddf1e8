/*
 * Size arithmetic that throws or saturates where plain integer operations would wrap; the byte
 * count builds on the element count and so shares its rejection of negative dimensions.
 */
#include "runtime/core/tensor_size.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace zyvo::rt::impl {

namespace {

std::string shape_text(int64_t rows, int64_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace

int64_t checked_element_count(int64_t rows, int64_t cols) {
  if (rows < 0 || cols < 0) {
    throw std::length_error("zyvo: tensor shape " + shape_text(rows, cols) +
                            " has a negative dimension");
  }
  int64_t count = 0;
  // Two 32-bit dimensions cannot overflow here; the test matters for callers that pass larger
  // 64-bit values.
  if (__builtin_mul_overflow(rows, cols, &count)) {
    throw std::length_error("zyvo: tensor shape " + shape_text(rows, cols) + " is too large");
  }
  return count;
}

uint64_t checked_byte_count(int64_t rows, int64_t cols, size_t elem_bytes) {
  const int64_t count = checked_element_count(rows, cols);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(elem_bytes),
                             &bytes) ||
      bytes > static_cast<uint64_t>(PTRDIFF_MAX)) {
    throw std::length_error("zyvo: tensor shape " + shape_text(rows, cols) + " of " +
                            std::to_string(elem_bytes) + "-byte elements is too large");
  }
  return bytes;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  // A wrapped sum is smaller than either operand: the largest value plus 1 gives 0, which is below
  // a.
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing the limit tests for overflow without multiplying; a zero `a` skips the division.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace zyvo::rt::impl
