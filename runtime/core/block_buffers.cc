#include "runtime/core/block_buffers.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "runtime/core/block_budget.h"
#include "runtime/core/kept_buffers.h"
#include "runtime/core/large_pages.h"
#include "runtime/core/poison.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::align_val_t kBufferAlignment{64};

thread_local BlockBuffers* t_current = nullptr;

}  // namespace

namespace {

// Whether a buffer of `nbytes` has pages of its own.
bool mapped_alone(uint64_t nbytes) { return nbytes >= kChargedBytes && large_pages_enabled(); }

std::atomic<uint64_t> allocated{0};

}  // namespace

uint64_t buffers_allocated() noexcept { return allocated.load(std::memory_order_relaxed); }

void* allocate_buffer(uint64_t nbytes) {
  if (nbytes >= kChargedBytes) allocated.fetch_add(1, std::memory_order_relaxed);
  void* data = mapped_alone(nbytes) ? map_buffer(nbytes) : ::operator new(nbytes, kBufferAlignment);
  poison_unwritten(data, nbytes);
  return data;
}

void release_buffer(void* data, uint64_t nbytes) noexcept {
  if (data == nullptr) return;
  if (mapped_alone(nbytes)) {
    unmap_buffer(data, nbytes);
  } else {
    ::operator delete(data, kBufferAlignment);
  }
}

void* take_kept_buffer(uint64_t nbytes, WorkingMemory** account) {
  *account = nullptr;
  if (nbytes < kChargedBytes) return nullptr;
  WorkingMemory* target = current_account(nbytes);
  void* data = nullptr;
  if (BlockBuffers* block = BlockBuffers::current()) data = block->take(nbytes, target);
  if (data == nullptr) data = KeptBuffers::process().take(nbytes, target);
  if (data != nullptr && target != nullptr) {
    target->retain();
    *account = target;
  }
  return data;
}

bool keep_freed_buffer(void* data, uint64_t nbytes, WorkingMemory* account) noexcept {
  if (data == nullptr || nbytes < kChargedBytes) return false;
  BlockBuffers* block = BlockBuffers::current();
  const bool kept = (block != nullptr && block->keep(data, nbytes, account)) ||
                    KeptBuffers::process().keep(data, nbytes, account);
  if (kept && account != nullptr) account->release();
  return kept;
}

namespace {

uint64_t cells_bytes(const std::vector<std::string>& cells) {
  return static_cast<uint64_t>(cells.capacity()) * sizeof(std::string);
}

}  // namespace

std::vector<std::string> take_string_cells(size_t cells) {
  BlockBuffers* block = BlockBuffers::current();
  if (block == nullptr || uint64_t{cells} * sizeof(std::string) < kChargedBytes) return {};
  return block->take_cells(cells);
}

void keep_string_cells(std::vector<std::string>&& cells) noexcept {
  BlockBuffers* block = BlockBuffers::current();
  if (block == nullptr || cells_bytes(cells) < kChargedBytes || !block->keep_cells(cells)) {
    std::vector<std::string>().swap(cells);
  }
}

std::vector<std::string> BlockBuffers::take_cells(size_t cells) noexcept {
  // The most recently kept room that holds them, and not more than twice them, so that what the
  // value charges for its cells is what it holds.
  auto it = std::find_if(kept_cells_.rbegin(), kept_cells_.rend(), [cells](const KeptCells& k) {
    return k.cells.capacity() >= cells && k.cells.capacity() / 2 <= cells;
  });
  if (it == kept_cells_.rend()) return {};
  std::vector<std::string> taken = std::move(it->cells);
  MemoryBudget::process().give_back(it->nbytes);
  kept_bytes_ -= it->nbytes;
  kept_cells_.erase(std::next(it).base());
  ++reused_;
  return taken;
}

bool BlockBuffers::keep_cells(std::vector<std::string>& cells) noexcept {
  if (current_prediction_memory() != prediction_) return false;
  const uint64_t nbytes = cells_bytes(cells);
  // Held in the budget while kept; where the budget has no room for it now, it goes.
  if (!MemoryBudget::process().try_take(nbytes)) return false;
  try {
    cells.clear();
    kept_cells_.push_back({std::move(cells), nbytes, block_});
  } catch (...) {
    MemoryBudget::process().give_back(nbytes);
    return false;
  }
  kept_bytes_ += nbytes;
  return true;
}

void BlockBuffers::let_go(KeptCells& kept) noexcept {
  std::vector<std::string>().swap(kept.cells);
  MemoryBudget::process().give_back(kept.nbytes);
}

BlockBuffers::BlockBuffers() noexcept
    : prediction_(current_prediction_memory()), previous_(t_current) {
  t_current = this;
}

BlockBuffers::~BlockBuffers() {
  t_current = previous_;
  for (KeptCells& kept : kept_cells_) let_go(kept);
  // The next prediction's blocks ask for the same sizes again.
  for (const Kept& kept : kept_) pass_on(kept);
}

BlockBuffers* BlockBuffers::current() noexcept { return t_current; }

void BlockBuffers::let_go(const Kept& kept) noexcept {
  release_buffer(kept.data, kept.nbytes);
  if (kept.in_budget) MemoryBudget::process().give_back(kept.nbytes);
}

void BlockBuffers::pass_on(const Kept& kept) noexcept {
  if (!KeptBuffers::process().keep_block_buffer(kept.data, kept.nbytes, kept.in_budget)) {
    let_go(kept);
  }
}

void* BlockBuffers::take(uint64_t nbytes, WorkingMemory* account) {
  // The most recently kept first: its pages are the likeliest still in the caches.
  auto it = std::find_if(kept_.rbegin(), kept_.rend(),
                         [nbytes](const Kept& kept) { return kept.nbytes == nbytes; });
  if (it == kept_.rend()) return nullptr;
  // Out of the list before the charge, which may let this thread's kept buffers go.
  const Kept taken = *it;
  kept_.erase(std::next(it).base());
  kept_bytes_ -= nbytes;
  try {
    if (account != nullptr) {
      stop_if_overtaken();
      if (taken.in_budget) {
        account->charge_kept(nbytes);
      } else {
        account->charge(nbytes, current_prediction_memory());
      }
    } else if (taken.in_budget) {
      MemoryBudget::process().give_back(nbytes);
    }
  } catch (...) {
    let_go(taken);
    throw;
  }
  ++reused_;
  poison_unwritten(taken.data, nbytes);
  return taken.data;
}

bool BlockBuffers::keep(void* data, uint64_t nbytes, WorkingMemory* account) noexcept {
  if (current_prediction_memory() != prediction_) return false;
  if (account != nullptr) {
    // Only this prediction's own memory: another's account must see its buffer go.
    const PredictionMemory* prediction = current_prediction_memory();
    if (prediction == nullptr || &account->root() != prediction->made_account()) return false;
  }
  try {
    kept_.push_back({data, nbytes, account != nullptr, block_});
  } catch (...) {
    return false;
  }
  if (account != nullptr) account->credit_kept(nbytes);
  kept_bytes_ += nbytes;
  return true;
}

void BlockBuffers::next_block() noexcept {
  // Kept before the block that ends now, and not taken in it: the blocks after it ask for other
  // sizes (the first block's output, where the later ones write into the answer), so it waits
  // for the next prediction's first block among the process's kept buffers.
  const auto stale = [this](const auto& kept) { return kept.block < block_; };
  for (const Kept& kept : kept_) {
    if (!stale(kept)) continue;
    kept_bytes_ -= kept.nbytes;
    pass_on(kept);
  }
  std::erase_if(kept_, stale);
  for (KeptCells& kept : kept_cells_) {
    if (!stale(kept)) continue;
    kept_bytes_ -= kept.nbytes;
    let_go(kept);
  }
  std::erase_if(kept_cells_, stale);
  ++block_;
}

bool BlockBuffers::release_kept() noexcept {
  bool any = false;
  for (BlockBuffers* buffers = t_current; buffers != nullptr; buffers = buffers->previous_) {
    for (const Kept& kept : buffers->kept_) buffers->let_go(kept);
    for (KeptCells& kept : buffers->kept_cells_) let_go(kept);
    any = any || !buffers->kept_.empty() || !buffers->kept_cells_.empty();
    buffers->kept_.clear();
    buffers->kept_cells_.clear();
    buffers->kept_bytes_ = 0;
  }
  return any;
}

}  // namespace zyvo::rt::impl
