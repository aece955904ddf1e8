// A worker's row-block memory for one prediction. The blocks a worker runs one after another make
// values of the same sizes, block after block; freed, their buffers of kChargedBytes or more are
// kept here and handed to the next block that asks for a buffer of that size, so that a worker
// maps, faults in and zero-fills its block's memory once per prediction, not once per block
// (the server maps every buffer of that size afresh, working_memory.h). Tensor stores and scratch
// buffers beyond a slot share it (both come from allocate_buffer).
//
// What a kept buffer holds stays taken from the server's budget while it is kept, and passes to
// the account of the block that takes it again without the budget being asked twice: the budget
// sees the worker's block set once, not once per block. Kept memory is never what refuses a
// request: a charge that finds the budget short first lets the thread's kept buffers go
// (release_kept) and asks again. A buffer kept through a whole block without being taken goes
// when the next block starts, so what a worker keeps is at most what its last block held.
//
// One object per worker thread and prediction, current on its thread for its life; only that
// thread uses it. Buffers freed on other threads, or outside its life, are freed as usual.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyvo::rt::impl {

class WorkingMemory;

// Memory for a tensor store or scratch buffer of `nbytes`: 64-byte aligned; in the server, from
// kChargedBytes on, pages of its own, above kLargeBufferBytes on a huge-page boundary
// (large_pages.h); uninitialised. Throws std::bad_alloc.
void* allocate_buffer(uint64_t nbytes);
void release_buffer(void* data, uint64_t nbytes) noexcept;
// How many buffers of kChargedBytes or more allocate_buffer has made in this process: each one
// memory mapped, faulted in and zeroed anew where the server maps them.
uint64_t buffers_allocated() noexcept;

// A buffer of `nbytes` kept for reuse: this thread's block memory's (BlockBuffers), else the
// process's (kept_buffers.h), its bytes charged where charge_current would charge them
// (`*account`, retained: null when nothing is charged); null when none of that size is kept.
// Throws what the charge throws.
void* take_kept_buffer(uint64_t nbytes, WorkingMemory** account);
// Keeps a freed buffer of `nbytes` charged to `account` for reuse, crediting and releasing the
// account; false when neither keeps it (the caller frees it and credits the account).
bool keep_freed_buffer(void* data, uint64_t nbytes, WorkingMemory* account) noexcept;

// The cells of a text value (a token matrix's strings): room for at least `cells` strings kept by
// this thread's blocks (an empty vector with that capacity), else an empty vector. Its bytes go
// back to the budget, for the value that takes it to charge them.
std::vector<std::string> take_string_cells(size_t cells);
// Keeps the room of a text value's freed cells for the next block of this thread's prediction,
// held in the budget while kept, when it is large enough to be charged; else it is freed.
void keep_string_cells(std::vector<std::string>&& cells) noexcept;

class BlockBuffers {
 public:
  BlockBuffers() noexcept;
  ~BlockBuffers();
  BlockBuffers(const BlockBuffers&) = delete;
  BlockBuffers& operator=(const BlockBuffers&) = delete;

  // The object current on this thread, or null.
  static BlockBuffers* current() noexcept;

  // A kept buffer of exactly `nbytes`, its bytes now charged to `account` (null: to nothing), or
  // null when none is kept. Throws what the account's charge throws (the block's allowance, the
  // whole budget), keeping the buffer.
  void* take(uint64_t nbytes, WorkingMemory* account);
  // Keeps the buffer `data` of `nbytes` that a value charged to `account` (null: uncharged)
  // frees, crediting the account; false (nothing done) when this prediction's worker cannot keep
  // it: then the caller frees it as usual.
  bool keep(void* data, uint64_t nbytes, WorkingMemory* account) noexcept;
  // A new block starts: what the one before it kept and this one has not taken goes.
  void next_block() noexcept;
  // String cells, as take_string_cells and keep_string_cells keep them.
  std::vector<std::string> take_cells(size_t cells) noexcept;
  bool keep_cells(std::vector<std::string>& cells) noexcept;

  // Lets every buffer kept on this thread go, giving its bytes back to the budget: true when any
  // went (a charge that found the budget short may then ask again).
  static bool release_kept() noexcept;

  // What the kept buffers take now, and how many buffers were taken again in all (the work saved:
  // each one a buffer not mapped, faulted in and zero-filled anew).
  uint64_t kept_bytes() const { return kept_bytes_; }
  uint64_t reused() const { return reused_; }

 private:
  struct Kept {
    void* data;
    uint64_t nbytes;
    bool in_budget;  // its bytes are held in the server's budget
    uint64_t block;  // the block in which it was kept
  };

  struct KeptCells {
    std::vector<std::string> cells;  // empty, with its room
    uint64_t nbytes;                 // held in the server's budget
    uint64_t block;
  };

  void let_go(const Kept& kept) noexcept;
  // To the process's kept buffers for the next prediction, else let go.
  void pass_on(const Kept& kept) noexcept;
  static void let_go(KeptCells& kept) noexcept;

  const void* const prediction_;  // the prediction current when this was made (may be null)
  BlockBuffers* const previous_;
  std::vector<Kept> kept_;
  std::vector<KeptCells> kept_cells_;
  uint64_t kept_bytes_ = 0;
  uint64_t block_ = 0;
  uint64_t reused_ = 0;
};

}  // namespace zyvo::rt::impl
