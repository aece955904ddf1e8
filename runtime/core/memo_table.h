// MemoTable: values that a graph node derives from what it was loaded with and from what a run
// brings (an input's width, say), made by the first run that needs one and shared by the runs
// after it. Keys are byte strings the node composes; values are immutable and typed by the node.
// The values one table keeps are held to an allowance in bytes that the caller states, the oldest
// going first, and those of every table in the process to kMemoProcessBytes: past it a value is
// handed back without being kept, so that a model of many nodes cannot make the server hold much
// more than that. A value made once when the model loads is held instead: charged to the load,
// never dropped, outside both bounds. Thread-safe: any number of runs may find and keep at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zyvo::rt::impl {

// What the MemoTables of one process keep together at most.
inline constexpr uint64_t kMemoProcessBytes = uint64_t{1} << 30;

class MemoTable {
 public:
  MemoTable() = default;
  ~MemoTable();
  MemoTable(const MemoTable&) = delete;
  MemoTable& operator=(const MemoTable&) = delete;

  // The value kept or held under `key`, or null.
  template <typename V>
  std::shared_ptr<const V> find(std::string_view key) const {
    return std::static_pointer_cast<const V>(find_erased(key));
  }

  // Keeps `value` (`bytes` in size) under `key` and returns what is kept there: the value an
  // earlier run kept, if one did. Drops the oldest values while all would take more than
  // `allowance` bytes; a value above the allowance on its own, or beyond what the process may
  // still keep, is returned without being kept.
  template <typename V>
  std::shared_ptr<const V> keep(std::string key, std::shared_ptr<const V> value, uint64_t bytes,
                                uint64_t allowance) {
    return std::static_pointer_cast<const V>(
        keep_erased(std::move(key), std::move(value), bytes, allowance));
  }

  // Holds `value` under `key` for the table's life: made at load, whose allowance the caller has
  // charged, so neither this table's allowance nor the process's share counts it. Replaces what
  // an earlier hold put under `key`.
  template <typename V>
  void hold(std::string key, std::shared_ptr<const V> value) {
    hold_erased(std::move(key), std::move(value));
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    uint64_t bytes;
  };
  std::shared_ptr<const void> find_erased(std::string_view key) const;
  std::shared_ptr<const void> keep_erased(std::string key, std::shared_ptr<const void> value,
                                          uint64_t bytes, uint64_t allowance);
  void hold_erased(std::string key, std::shared_ptr<const void> value);

  // The bytes every table of the process keeps.
  static std::atomic<uint64_t> process_bytes_;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::vector<Entry> held_;     // made at load, never dropped
  uint64_t bytes_ = 0;
};

}  // namespace zyvo::rt::impl
