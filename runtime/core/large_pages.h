// Memory for the buffers a prediction takes and frees: tensor stores and scratch beyond a slot
// (allocate_buffer in block_buffers.h). The server maps each such buffer of kChargedBytes or more
// on its own (so that resident memory follows what the requests in flight hold, and the
// allocator's small-buffer threshold is free to serve everything else from its arenas); touched
// in 4 KiB pages, a buffer of millions of cells costs a page fault for every 4 KiB, and under a
// hypervisor those faults cost more than the work. A large one therefore starts on a 2 MiB
// boundary and is advised for 2 MiB pages, which makes its faults about 500 times fewer; the
// buffers a worker's blocks and a server's answers free are kept for reuse (block_buffers.h,
// kept_buffers.h), so they fault once, not once per block or request. Safe from any thread.
#pragma once

#include <cstddef>

namespace zyvo::rt::impl {

// Buffers above this size are large.
inline constexpr size_t kLargeBufferBytes = size_t{4} << 20;

// Turns the path on for the process, once, before any buffer is allocated: the server does.
// Elsewhere it stays off, and the allocator's own reuse of freed memory serves the process.
void enable_large_pages();
bool large_pages_enabled();

// Whether a buffer of `nbytes` is large (and the path on): mapped on a huge-page boundary.
inline bool is_large_buffer(size_t nbytes) {
  return nbytes > kLargeBufferBytes && large_pages_enabled();
}

// `nbytes` (at least one) bytes of pages of their own, zero, a large one on a 2 MiB boundary
// and advised for huge pages (advice only: where the kernel offers none, they are ordinary
// pages); throws std::bad_alloc.
void* map_buffer(size_t nbytes);
// Unmaps what map_buffer(nbytes) returned; null is ignored.
void unmap_buffer(void* data, size_t nbytes) noexcept;

}  // namespace zyvo::rt::impl
