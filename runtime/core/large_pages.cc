#include "runtime/core/large_pages.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zyvo::rt::impl {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

std::align_val_t alignment_for(size_t nbytes) {
  return std::align_val_t{nbytes > kLargeBufferBytes ? kHugePage : kBufferAlignment};
}

}  // namespace

void* allocate_buffer(size_t nbytes) {
  void* data = ::operator new(nbytes, alignment_for(nbytes));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The whole huge pages inside the buffer; its last partial one stays in small pages.
  const size_t whole = nbytes / kHugePage * kHugePage;
  if (nbytes > kLargeBufferBytes) madvise(data, whole, MADV_HUGEPAGE);
#endif
  return data;
}

void release_buffer(void* data, size_t nbytes) {
  if (data != nullptr) ::operator delete(data, alignment_for(nbytes));
}

}  // namespace zyvo::rt::impl
