// Marking memory that is handed out without being initialised: Tensor::uninitialized and the
// per-thread scratch buffers call it on every fresh buffer. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstring>

namespace zyvo::rt::impl {

// Debug builds (asserts on: the sanitizer and fuzz trees) fill the bytes with 0xFF, which reads
// as NaN in float and double and as -1 in a signed integer, so that a kernel reading what it did
// not write gives a wrong result in tests instead of a lucky zero. Release builds leave the bytes
// as the allocator handed them out.
inline void poison_unwritten(void* data, size_t nbytes) {
#ifndef NDEBUG
  if (nbytes > 0) std::memset(data, 0xFF, nbytes);
#else
  (void)data;
  (void)nbytes;
#endif
}

}  // namespace zyvo::rt::impl
