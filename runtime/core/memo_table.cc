#include "runtime/core/memo_table.h"

#include <utility>

namespace zyvo::rt::impl {

std::shared_ptr<const void> MemoTable::find_erased(std::string_view key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.value;
  }
  return nullptr;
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
  while (dropped < entries_.size() && bytes_ + bytes > allowance) {
    bytes_ -= entries_[dropped].bytes;
    ++dropped;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
  entries_.push_back({std::move(key), value, bytes});
  bytes_ += bytes;
  return value;
}

}  // namespace zyvo::rt::impl
