#include "runtime/core/large_pages.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace zyvo::rt::impl {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = size_t{4} << 10;

std::atomic<bool> large_pages{false};

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void enable_large_pages() { large_pages.store(true, std::memory_order_relaxed); }

bool large_pages_enabled() { return large_pages.load(std::memory_order_relaxed); }

void* map_buffer(size_t nbytes) {
  const size_t length = round_up(nbytes, kPage);
  if (length < nbytes) throw std::bad_alloc();
  const bool large = nbytes > kLargeBufferBytes;
  // A large buffer is mapped a huge page longer and cut to start on a huge-page boundary.
  const size_t mapped = large ? length + kHugePage : length;
  if (mapped < length) throw std::bad_alloc();
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (!large) return base;
  const auto begin = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = round_up(begin, kHugePage);
  if (aligned > begin) munmap(base, aligned - begin);
  const uintptr_t end = begin + mapped;
  if (end > aligned + length)
    munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* data = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  // The whole huge pages inside the buffer; its last partial one stays in small pages.
  madvise(data, nbytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return data;
}

void unmap_buffer(void* data, size_t nbytes) noexcept {
  if (data != nullptr) munmap(data, round_up(nbytes, kPage));
}

}  // namespace zyvo::rt::impl
