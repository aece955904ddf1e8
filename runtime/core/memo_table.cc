/*
 * Backs the typed find, keep and hold with two lists searched in order under one mutex. Held
 * values stay outside the accounting, while kept ones add their size to bytes_ and to
 * process_bytes_, the total shared by all tables.
 */
#include "runtime/core/memo_table.h"

#include <utility>

namespace zyvo::rt::impl {

std::atomic<uint64_t> MemoTable::process_bytes_{0};

MemoTable::~MemoTable() { process_bytes_.fetch_sub(bytes_); }

std::shared_ptr<const void> MemoTable::find_erased(std::string_view key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : held_) {
    if (entry.key == key) return entry.value;
  }
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  return nullptr;
}

void MemoTable::hold_erased(std::string key, std::shared_ptr<const void> value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : held_) {
    if (entry.key == key) {
      entry.value = std::move(value);
      return;
    }
  }
  held_.push_back({std::move(key), std::move(value), 0});
}

std::shared_ptr<const void> MemoTable::keep_erased(std::string key,
                                                   std::shared_ptr<const void> value,
                                                   uint64_t bytes, uint64_t allowance) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  if (bytes > allowance) return value;
  size_t dropped = 0;
  uint64_t freed = 0;
  // With 40 and 50 bytes kept, an allowance of 100 and 30 more to add, 120 is too much, so the 40
  // go and 80 fit. The value alone fits by the test above, so dropping everything is enough at
  // worst.
  while (dropped < entries_.size() && bytes_ - freed + bytes > allowance) {
    freed += entries_[dropped].bytes;
    ++dropped;
  }
  // The process's share is taken before anything is dropped, so a value that finds it spent
  // leaves this table as it was.
  uint64_t kept = process_bytes_.load();
  // A failed exchange reloads `kept`, so the bound is tested again on the total that other tables
  // have just changed.
  do {
    if (kept - freed + bytes > kMemoProcessBytes) return value;
  } while (!process_bytes_.compare_exchange_weak(kept, kept - freed + bytes));
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
  entries_.push_back({std::move(key), value, bytes});
  bytes_ += bytes - freed;
  return value;
}

}  // namespace zyvo::rt::impl
