/*
 * Holds freed buffers in one mutex-guarded list and hands them out again by exact size. keep() and
 * keep_block_buffer() add entries, take() removes one and settles its charge, and release_all()
 * and a background thread running release_idle() free what was not taken. An entry remembers
 * whether the memory budget still holds its bytes, which decides what is charged or given back
 * when it leaves. Freeing and charging happen outside the lock.
 */
#include "runtime/core/kept_buffers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/core/block_buffers.h"
#include "runtime/core/large_pages.h"
#include "runtime/core/poison.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> keeping{false};

// Counted against kKeptSmallCount.
bool is_small(uint64_t nbytes) { return nbytes <= kLargeBufferBytes; }

}  // namespace

struct KeptBuffers::State {
  struct Kept {
    void* data;
    uint64_t nbytes;
    bool in_budget;
    Clock::time_point since;
  };
  mutable std::mutex mutex;
  std::vector<Kept> kept;
  uint64_t kept_bytes = 0;
  size_t small_kept = 0;  // of them, is_small()
  uint64_t reused = 0;
};

KeptBuffers& KeptBuffers::process() {
  static KeptBuffers buffers;
  return buffers;
}

KeptBuffers::State& KeptBuffers::state() const noexcept {
  // Never destroyed: buffers freed while the process ends still find it.
  static State* const state = new State;
  return *state;
}

// The thread starts once, even if keeping is turned off and on again. It looks about every 250 ms
// (1000 / 4), so an unused buffer goes roughly 1000 to 1250 ms after it was kept.
void KeptBuffers::enable() {
  keeping.store(true, std::memory_order_relaxed);
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kIdleKeep / 4);
        process().release_idle();
      }
    }).detach();
  });
}

bool KeptBuffers::enabled() noexcept { return keeping.load(std::memory_order_relaxed); }

void KeptBuffers::disable() noexcept {
  keeping.store(false, std::memory_order_relaxed);
  process().release_all();
}

namespace {

// Frees the memory before giving its bytes back, so that the budget does not offer them while the
// buffer still occupies them.
void let_go(void* data, uint64_t nbytes, bool in_budget) noexcept {
  release_buffer(data, nbytes);
  if (in_budget) MemoryBudget::process().give_back(nbytes);
}

}  // namespace

void* KeptBuffers::take(uint64_t nbytes, WorkingMemory* account) {
  if (!enabled()) return nullptr;
  State& s = state();
  State::Kept taken{};
  {
    std::lock_guard lock(s.mutex);
    // Entries are appended at the end and erased in order, so this finds the one of that size kept
    // longest.
    auto it = std::find_if(s.kept.begin(), s.kept.end(),
                           [nbytes](const State::Kept& kept) { return kept.nbytes == nbytes; });
    if (it == s.kept.end()) return nullptr;
    taken = *it;
    s.kept.erase(it);
    s.kept_bytes -= nbytes;
    if (is_small(nbytes)) --s.small_kept;
    ++s.reused;
  }
  // Charged outside the lock: a charge that finds the budget short lets kept buffers go.
  try {
    if (account != nullptr) {
      // The budget already holds the bytes of an in_budget entry, hence charge_kept() instead of a
      // full charge; with no account to carry them, they are given back.
      if (taken.in_budget) {
        account->charge_kept(nbytes);
      } else {
        account->charge(nbytes, current_prediction_memory());
      }
    } else if (taken.in_budget) {
      MemoryBudget::process().give_back(nbytes);
    }
  } catch (...) {
    // The entry has already left the list, so after a failed charge nothing else would free the
    // buffer.
    let_go(taken.data, nbytes, taken.in_budget);
    throw;
  }
  poison_unwritten(taken.data, nbytes);
  return taken.data;
}

bool KeptBuffers::keep(void* data, uint64_t nbytes, WorkingMemory* account) noexcept {
  // One the budget does not hold is kept only above kLargeBufferBytes, so that what the server
  // keeps beside its budget stays a few large answers.
  const bool kept_size = account != nullptr ? nbytes >= kChargedBytes : nbytes > kLargeBufferBytes;
  if (!kept_size || !keep_block_buffer(data, nbytes, account != nullptr)) return false;
  if (account != nullptr) account->credit_kept(nbytes);
  return true;
}

bool KeptBuffers::keep_block_buffer(void* data, uint64_t nbytes, bool in_budget) noexcept {
  // A prediction waiting for the budget is woken by what is given back, never by what is kept.
  if (!enabled() || (in_budget && MemoryBudget::process().waiting() > 0)) return false;
  State& s = state();
  try {
    std::lock_guard lock(s.mutex);
    // Comparing with the room left avoids overflow in a sum, and the min keeps the subtraction
    // from wrapping. With 3 GiB kept, a buffer of 1 GiB still fits and one byte more is refused.
    if (nbytes > kKeptBytes - std::min(s.kept_bytes, kKeptBytes) ||
        (is_small(nbytes) && s.small_kept >= kKeptSmallCount)) {
      return false;
    }
    // Appended before the counters change: if the list cannot grow, they stay right and the caller
    // still owns the buffer.
    s.kept.push_back({data, nbytes, in_budget, Clock::now()});
    s.kept_bytes += nbytes;
    if (is_small(nbytes)) ++s.small_kept;
  } catch (...) {
    return false;
  }
  return true;
}

bool KeptBuffers::release_all() noexcept {
  if (!enabled()) return false;
  State& s = state();
  std::vector<State::Kept> gone;
  {
    std::lock_guard lock(s.mutex);
    // Swapping allocates nothing, so this works even when memory has run out.
    gone.swap(s.kept);
    s.kept_bytes = 0;
    s.small_kept = 0;
  }
  for (const State::Kept& kept : gone) let_go(kept.data, kept.nbytes, kept.in_budget);
  return !gone.empty();
}

void KeptBuffers::release_idle() noexcept {
  State& s = state();
  std::vector<State::Kept> gone;
  const Clock::time_point now = Clock::now();
  try {
    std::lock_guard lock(s.mutex);
    // Reserved before anything changes, so that push_back cannot fail with the counters already
    // lowered.
    gone.reserve(s.kept.size());
    // Both passes use the same `now`, so the entries erased are exactly those copied to `gone`.
    auto idle = [now](const State::Kept& kept) { return now - kept.since > kIdleKeep; };
    for (const State::Kept& kept : s.kept) {
      if (idle(kept)) {
        gone.push_back(kept);
        s.kept_bytes -= kept.nbytes;
        if (is_small(kept.nbytes)) --s.small_kept;
      }
    }
    std::erase_if(s.kept, idle);
  } catch (...) {
    return;  // no memory for the list: they go at the next look
  }
  for (const State::Kept& kept : gone) let_go(kept.data, kept.nbytes, kept.in_budget);
}

uint64_t KeptBuffers::kept_bytes() const noexcept {
  std::lock_guard lock(state().mutex);
  return state().kept_bytes;
}

uint64_t KeptBuffers::reused() const noexcept {
  std::lock_guard lock(state().mutex);
  return state().reused;
}

}  // namespace zyvo::rt::impl
