#include "runtime/core/large_pages.h"

#include <atomic>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zyvo::rt::impl {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

std::atomic<bool> large_pages{false};

}  // namespace

void enable_large_pages() { large_pages.store(true, std::memory_order_relaxed); }

bool large_pages_enabled() { return large_pages.load(std::memory_order_relaxed); }

void* allocate_large_buffer(size_t nbytes) {
  void* data = ::operator new (nbytes, std::align_val_t{kHugePage});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The whole huge pages inside the buffer; its last partial one stays in small pages.
  madvise(data, nbytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return data;
}

void release_large_buffer(void* data) {
  if (data != nullptr) ::operator delete (data, std::align_val_t{kHugePage});
}

}  // namespace zyvo::rt::impl
