// Buffers kept between predictions. A server answers many requests of one shape, each with
// outputs and row blocks of the same sizes: a buffer of kChargedBytes or more (one the server
// maps on its own; uncharged, one above kLargeBufferBytes) that a prediction's answer (or any
// value past a row block) frees, and the buffers a worker's block memory held when its prediction
// ended, are kept for a while and handed to the next allocation of exactly that size, so that
// their pages are not mapped, faulted in and zeroed by the kernel again. What a kept buffer holds
// stays taken from the server's budget while it is kept, so the budget still bounds the resident
// memory; a charge that finds the budget short lets every kept buffer go first, and a buffer kept
// longer than kIdleKeep without being taken goes, so that an idle server holds nothing for
// requests that have ended. At most kKeptBytes are kept, room for an answer of gigabytes, which
// the kernel would otherwise zero afresh on every request; at most kKeptSmallCount of them of
// kLargeBufferBytes or less, so that finding one stays a short look. Nothing the budget holds is
// kept while a prediction waits for the budget: it is given back, which wakes it.
//
// Off until enable() (the server turns it on with its memory settings); process-wide and safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zyvo::rt::impl {

class WorkingMemory;

class KeptBuffers {
 public:
  static constexpr uint64_t kKeptBytes = uint64_t{4} << 30;
  static constexpr size_t kKeptSmallCount = 256;
  static constexpr std::chrono::milliseconds kIdleKeep{1000};

  static KeptBuffers& process();
  // Turns keeping on; the first call starts the thread that lets idle buffers go.
  static void enable();
  static bool enabled() noexcept;
  // Turns keeping off and lets every kept buffer go, so that what runs after frees its buffers
  // at once (the idle thread stays, with nothing to let go).
  static void disable() noexcept;

  // A kept buffer of exactly `nbytes`, its bytes now charged to `account` (null: nothing), or
  // null. Throws what the account's charge throws, keeping the buffer.
  void* take(uint64_t nbytes, WorkingMemory* account);
  // Keeps the buffer `data` of `nbytes` (kChargedBytes or more; uncharged, above
  // kLargeBufferBytes) that a value charged to `account` (null: uncharged) frees, crediting the
  // account; false (nothing done) when it is not kept: the caller frees it.
  bool keep(void* data, uint64_t nbytes, WorkingMemory* account) noexcept;
  // Keeps a buffer a worker's block memory kept until its prediction ended (block_buffers.h),
  // of any size it keeps: the next prediction's blocks take it again. `in_budget`: its bytes are
  // held in the server's budget. False when it is not kept.
  bool keep_block_buffer(void* data, uint64_t nbytes, bool in_budget) noexcept;
  // Lets every kept buffer go: true when any went.
  bool release_all() noexcept;
  // Lets go what was kept longer than kIdleKeep.
  void release_idle() noexcept;

  uint64_t kept_bytes() const noexcept;
  // How many buffers were taken again in all.
  uint64_t reused() const noexcept;

 private:
  KeptBuffers() = default;
  struct State;
  State& state() const noexcept;
};

}  // namespace zyvo::rt::impl
