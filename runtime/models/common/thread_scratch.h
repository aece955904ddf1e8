// Per-thread scratch memory for the model kernels (distances, kernel rows, log-likelihoods):
// every thread keeps one buffer per tag between calls, as long as it holds at most
// kKeptScratchBytes; a larger request gets a buffer of its own that the call frees. Contents are
// uninitialised, and data() may be null for a request of 0 values. Two ScratchBuffers alive at
// once on one thread must have different tags, and a ScratchBuffer lives no longer than the call
// that made it.
#pragma once

#include <cstddef>
#include <memory>

namespace zyvo::rt::impl {

// What a thread keeps of one tag's buffer between calls.
inline constexpr size_t kKeptScratchBytes = size_t{4} << 20;

template <typename T, typename Tag>
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t count) {
    if (count > kKeptScratchBytes / sizeof(T)) {
      own_.reset(new T[count]);
      data_ = own_.get();
      return;
    }
    Kept& kept = kept_buffer();
    if (kept.capacity < count) {
      kept.values.reset(new T[count]);
      kept.capacity = count;
    }
    data_ = kept.values.get();
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  T* data() const { return data_; }

 private:
  struct Kept {
    std::unique_ptr<T[]> values;
    size_t capacity = 0;
  };
  static Kept& kept_buffer() {
    thread_local Kept kept;
    return kept;
  }

  std::unique_ptr<T[]> own_;
  T* data_ = nullptr;
};

}  // namespace zyvo::rt::impl
