#include "runtime/core/thread_scratch.h"

#include <limits>
#include <new>

#include "runtime/core/block_buffers.h"
#include "runtime/core/poison.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {

ScratchSlot::~ScratchSlot() { scratch_memory::release(memory_, capacity_); }

void* ScratchSlot::borrow(size_t nbytes) {
  if (lent_ || nbytes > kKeptScratchBytes) return nullptr;
  if (nbytes > capacity_) {
    // Grown by at least half again, so a batch size that creeps upwards reallocates rarely; the
    // old memory goes first, so the thread never holds both.
    size_t grown = capacity_ + capacity_ / 2;
    if (grown < nbytes) grown = nbytes;
    if (grown > kKeptScratchBytes) grown = kKeptScratchBytes;
    scratch_memory::release(memory_, capacity_);
    memory_ = nullptr;
    capacity_ = 0;
    memory_ = scratch_memory::allocate(grown);
    capacity_ = grown;
  }
  lent_ = true;
  poison_unwritten(memory_, nbytes);
  return memory_;
}

namespace scratch_memory {

void* allocate(size_t nbytes) { return allocate_buffer(nbytes); }

void release(void* memory, size_t nbytes) { release_buffer(memory, nbytes); }

void* allocate_charged(size_t nbytes, WorkingMemory** account) {
  // Scratch of a row block's size is what the worker's next block asks for again.
  if (void* memory = take_kept_buffer(nbytes, account)) return memory;
  *account = charge_current(nbytes);
  try {
    return allocate(nbytes);
  } catch (...) {
    credit_charge(*account, nbytes);
    *account = nullptr;
    throw;
  }
}

void release_charged(void* memory, size_t nbytes, WorkingMemory* account) {
  if (keep_freed_buffer(memory, nbytes, account)) return;
  release(memory, nbytes);
  credit_charge(account, nbytes);
}

size_t checked_bytes(size_t count, size_t size) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) throw std::bad_alloc();
  return count * size;
}

}  // namespace scratch_memory
}  // namespace zyvo::rt::impl
