// Checked size arithmetic for tensor buffers: every factory and conversion sizes its buffer here.
// Called by tensor.cc, tensor_convert.cc and any module that allocates element memory from a
// shape it did not make itself. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvo::rt::impl {

// rows x cols, in 64 bits. Throws std::length_error ("zyvo: ...") for a negative dimension.
int64_t checked_element_count(int64_t rows, int64_t cols);

// rows x cols x elem_bytes, in 64 bits. Throws std::length_error for a negative dimension and
// for a product that overflows or exceeds what one allocation can address (PTRDIFF_MAX bytes).
uint64_t checked_byte_count(int64_t rows, int64_t cols, size_t elem_bytes);

// a + b and a x b, held at the largest uint64_t instead of wrapping: for bounds that compare a
// size with a limit, where past the limit is all that matters.
uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);

}  // namespace zyvo::rt::impl
