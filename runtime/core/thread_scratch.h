// Per-thread scratch memory that lasts across calls. Kernels and nodes that need working memory
// for one call (layer activations, distances, kernel rows, converted input blocks) borrow it from
// a slot their thread keeps, instead of allocating and zero-filling a fresh buffer every call.
// Thread safety: every slot is thread_local. A ScratchBuffer stays on the thread that borrowed it
// (it gives the slot back there); tasks that thread waits for may read and write its memory, but
// a pool task that needs scratch of its own borrows it on its own thread.
//
// Use:
//
//   struct KernelRowScratch;  // a tag that names the use site: any type, never defined
//   ScratchBuffer<double> row = thread_scratch<double, KernelRowScratch>(n_sv);
//   double* k = row.data();   // n_sv doubles until `row` goes out of scope; write before reading
//
// Rules:
//  1. One tag per use site. Two buffers alive at once need two tags, or the second borrow of the
//     slot would not get the slot's memory. A borrow while the slot is already lent on this thread
//     (a kernel that runs itself again inline, say through a busy worker pool) still works: it
//     gets memory of its own.
//  2. Contents are unspecified on every borrow (debug builds fill them with 0xFF bytes): write
//     every element before reading it, or fill the buffer first.
//  3. A slot keeps at most kKeptScratchBytes between calls. A larger buffer is allocated for the
//     borrow and freed when the ScratchBuffer goes out of scope; the slot keeps what it had. Such
//     a buffer is charged to the prediction's working memory (working_memory.h) while it lives.
//  4. T is a trivially copyable, trivially destructible type (numbers, plain structs of them).
//     The memory is aligned to kScratchAlignment bytes (a buffer above 4 MiB to 2 MiB:
//     large_pages.h).
#pragma once

#include <cstddef>
#include <type_traits>

namespace zyvo::rt::impl {

class WorkingMemory;

// What one slot keeps for its thread between calls.
inline constexpr size_t kKeptScratchBytes = size_t{4} << 20;
inline constexpr size_t kScratchAlignment = 64;

// The memory one use site keeps for one thread. Only thread_scratch makes them.
class ScratchSlot {
 public:
  constexpr ScratchSlot() = default;
  ScratchSlot(const ScratchSlot&) = delete;
  ScratchSlot& operator=(const ScratchSlot&) = delete;
  ~ScratchSlot();

  // Lends the slot's memory, grown to at least `nbytes`, or returns null when the slot is lent
  // already or nbytes is above the cap. A successful borrow must be followed by give_back().
  void* borrow(size_t nbytes);
  void give_back() { lent_ = false; }

 private:
  void* memory_ = nullptr;
  size_t capacity_ = 0;
  bool lent_ = false;
};

namespace scratch_memory {
// Aligned memory of `nbytes` bytes for a buffer the slot cannot serve; throws std::bad_alloc.
void* allocate(size_t nbytes);
void release(void* memory, size_t nbytes);
// The same for a buffer of one borrow: charged to the current prediction's account, which
// `*account` receives (null when nothing was charged) for release_charged. Throws what the
// charge throws.
void* allocate_charged(size_t nbytes, WorkingMemory** account);
void release_charged(void* memory, size_t nbytes, WorkingMemory* account);
// count * size, throwing std::bad_alloc when the product does not fit.
size_t checked_bytes(size_t count, size_t size);
}  // namespace scratch_memory

// `count` elements of T borrowed from a slot for the buffer's lifetime (see the rules above).
template <typename T>
class ScratchBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "scratch holds plain values only");

 public:
  ScratchBuffer(ScratchSlot& slot, size_t count) : size_(count) {
    if (count == 0) return;
    const size_t nbytes = scratch_memory::checked_bytes(count, sizeof(T));
    void* memory = slot.borrow(nbytes);
    if (memory != nullptr) {
      slot_ = &slot;
    } else {
      memory = own_ = scratch_memory::allocate_charged(nbytes, &account_);
    }
    data_ = static_cast<T*>(memory);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() {
    if (slot_ != nullptr) slot_->give_back();
    if (own_ != nullptr) scratch_memory::release_charged(own_, size_ * sizeof(T), account_);
  }

  T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }

 private:
  ScratchSlot* slot_ = nullptr;       // the slot lent to this buffer, if any
  void* own_ = nullptr;               // memory of this buffer alone, when the slot could not serve
  WorkingMemory* account_ = nullptr;  // what own_ is charged to
  T* data_ = nullptr;
  size_t size_ = 0;
};

// `count` elements of T from this thread's slot for Tag.
template <typename T, typename Tag>
ScratchBuffer<T> thread_scratch(size_t count) {
  thread_local ScratchSlot slot;
  return ScratchBuffer<T>(slot, count);
}

}  // namespace zyvo::rt::impl
