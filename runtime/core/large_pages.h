// Memory for the large buffers a prediction takes and frees: tensor stores and scratch beyond a
// slot. The server maps each large one afresh (so that resident memory follows what the requests
// in flight hold); touched in 4 KiB pages, a buffer of millions of cells (an intermediate value,
// a converted input row) costs a page fault for every 4 KiB, and under a hypervisor those faults
// cost more than the work. A large buffer therefore starts on a 2 MiB boundary and asks for 2 MiB
// pages, which makes its faults about 500 times fewer; the unaligned head the allocator adds is
// never touched, so it takes no memory. Safe from any thread.
#pragma once

#include <cstddef>

namespace zyvo::rt::impl {

// Buffers above this size are large.
inline constexpr size_t kLargeBufferBytes = size_t{4} << 20;

// Turns the path on for the process, once, before its first prediction: the server does, beside
// the allocator setting that maps large buffers afresh. Elsewhere it stays off, since the
// allocator's own reuse of freed memory serves a process better than fresh huge pages.
void enable_large_pages();
bool large_pages_enabled();

// Whether a tensor store or scratch buffer of `nbytes` takes allocate_large_buffer.
inline bool is_large_buffer(size_t nbytes) {
  return nbytes > kLargeBufferBytes && large_pages_enabled();
}

// `nbytes` bytes of a large buffer, uninitialised, on a 2 MiB boundary and advised for huge pages
// (advice only: where the kernel offers none, they are ordinary pages); throws std::bad_alloc.
void* allocate_large_buffer(size_t nbytes);
// Frees what allocate_large_buffer returned; null is ignored.
void release_large_buffer(void* data);

}  // namespace zyvo::rt::impl
