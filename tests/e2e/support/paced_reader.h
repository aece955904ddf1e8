// A client that reads an answer at a pace of its own, for the tests of the write limit: it reads
// in stretches, each at a rate or as fast as it can, after an optional pause, and keeps what it
// read and how the connection ended. Plain functions; one call per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zyvo_e2e {

// One stretch of reading: take nothing for `pause`, then read at `rate` bytes a second (0: as fast
// as the connection gives) until `until` bytes have been read in all (npos: to the end).
struct ReadStretch {
  size_t until = std::string::npos;
  double rate = 0;
  std::chrono::milliseconds pause{0};
};

// What a client got: the bytes read before the server closed the connection (or the reader gave
// up).
struct Received {
  std::string bytes;
  bool closed = false;  // end of stream or reset, rather than giving up

  // The answer's total length from its head, or 0 while the head is incomplete.
  size_t expected() const;
  // The answer's body, once the head is complete.
  std::string body() const;
};

// Reads the answer on `fd` stretch by stretch (after the last one, as fast as it can), for at
// most `give_up`, then closes `fd`.
Received read_paced(int fd, const std::vector<ReadStretch>& stretches,
                    std::chrono::seconds give_up = std::chrono::seconds(60));

// Reads `fd` as read_paced does, handing each piece read to `take` instead of keeping it, until
// the peer closes, `give_up` passes or `stop` (when given) is set; leaves `fd` open. True when the
// peer closed (end of stream or reset).
bool take_paced(int fd, const std::vector<ReadStretch>& stretches, std::chrono::seconds give_up,
                const std::function<void(const char* data, size_t size)>& take,
                const std::atomic<bool>* stop = nullptr);

}  // namespace zyvo_e2e
