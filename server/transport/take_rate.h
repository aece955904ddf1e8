// The write limit's verdict on a client that the server has bytes waiting for: whether it takes
// them at the floor rate. The REST connections' write watch and the gRPC answers' watch feed it
// what the client has taken so far (the bytes its TCP has acknowledged) every tick while an answer
// waits for it. Not thread-safe: each watched connection or call keeps its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace zyvo_server {

// The rate a client must take its answer at, over the write limit: 10 KB/s.
inline constexpr uint64_t kTakeFloorBytesPerSecond = 10000;

// Invariants: 1. samples are in time order and their `taken` never falls; 2. the first sample is
// the start of the wait, or no older than two windows and a tick before the last.
class TakeRate {
 public:
  using Clock = std::chrono::steady_clock;

  // `window`: the write limit, at least a millisecond.
  explicit TakeRate(Clock::duration window);

  // How often the watch samples: an eighth of the window, at least 10 ms.
  static Clock::duration tick(Clock::duration window);

  // An answer starts to wait at `at`, the client having taken `taken` bytes in all so far; what
  // was recorded before is forgotten.
  void begin(Clock::time_point at, uint64_t taken);

  // What the client had taken in all at `at` (no earlier than the last record); a count below an
  // earlier one is read as that one.
  void record(Clock::time_point at, uint64_t taken);

  // Whether, at the last record, the client takes less than the floor. The rate is taken over the
  // last window, reaching back to the client's last step before it, at most one more window: a
  // TCP receiver opens its window again only once its application has freed enough of its buffer
  // (up to a sixteenth of it, or a segment), so a slow reader is seen taking its bytes in steps,
  // one per that much. So a client that takes at least twice the floor, in steps at most two
  // windows apart, is never below it; one that takes less is, within a window or so; and one that
  // stops, within two windows of its last step. False until the wait has lasted a window.
  bool below_floor() const;

  // How long `bytes` take at the floor.
  static Clock::duration at_floor(uint64_t bytes);

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t taken;
  };

  Clock::duration window_;
  std::deque<Sample> samples_;
  Clock::time_point began_{};
};

}  // namespace zyvo_server
