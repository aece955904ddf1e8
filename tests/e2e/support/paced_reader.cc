/*
 * Drains a socket on a timetable set by a list of stretches, so that a test can act as a slow or
 * stalling client. take_paced does the reading: it selects the stretch that covers the bytes taken
 * so far, waits out its pause once and holds each read back until the rate allows it. read_paced
 * wraps it to collect the bytes and close the socket.
 */
#include "support/paced_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zyvo_e2e {

using Clock = std::chrono::steady_clock;

namespace {

// Sleeps until `at`, in short naps so that `stop` is seen; false when it was.
bool sleep_until(Clock::time_point at, const std::atomic<bool>* stop) {
  constexpr auto kNap = std::chrono::milliseconds(20);
  while (Clock::now() < at) {
    if (stop != nullptr && stop->load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kNap, at - Clock::now()));
  }
  return stop == nullptr || !stop->load();
}

}  // namespace

// The header name is matched in exactly this case, and a head without it gives 0 too. With the
// blank line at offset 60 and a length of 100 the total is 60 + 4 + 100 = 164.
size_t Received::expected() const {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const size_t at = bytes.find("Content-Length: ");
  if (at == std::string::npos || at > end) return 0;
  return end + 4 + std::stoul(bytes.substr(at + 16));
}

std::string Received::body() const {
  const size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

bool take_paced(int fd, const std::vector<ReadStretch>& stretches, std::chrono::seconds give_up,
                const std::function<void(const char* data, size_t size)>& take,
                const std::atomic<bool>* stop) {
  const auto deadline = Clock::now() + give_up;
  char chunk[16 * 1024];
  size_t read = 0;
  size_t stretch = 0;
  bool started = false;  // whether the current stretch's pause is over
  auto stretch_start = Clock::now();
  size_t stretch_first_byte = 0;
  while (Clock::now() < deadline && (stop == nullptr || !stop->load())) {
    // `until` counts from the start of the answer, so stretches need ascending limits; one already
    // reached is skipped together with its pause.
    while (stretch < stretches.size() && read >= stretches[stretch].until) {
      ++stretch;
      started = false;
    }
    const ReadStretch pace = stretch < stretches.size() ? stretches[stretch] : ReadStretch{};
    if (!started) {
      if (!sleep_until(Clock::now() + pace.pause, stop)) break;
      started = true;
      stretch_start = Clock::now();
      stretch_first_byte = read;
    }
    size_t most = sizeof chunk;
    if (pace.rate > 0) {
      // Each read is due at a time counted from the start of the stretch, so delays do not add up:
      // at 4096 bytes a second, the read after 8192 bytes waits until 2 s in.
      const double seconds = static_cast<double>(read - stretch_first_byte) / pace.rate;
      if (!sleep_until(stretch_start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds)),
                       stop)) {
        break;
      }
      most = 4096;  // small reads, so that the pace holds within a fraction of a second
    }
    // Ends the read at the stretch's limit so that the next pace starts on that exact byte; the
    // skipping above keeps the difference above zero.
    if (pace.until != std::string::npos) most = std::min(most, pace.until - read);
    pollfd p{fd, POLLIN, 0};
    // The short poll brings the loop back to check the deadline and `stop` when no data comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, most, 0);
    if (n <= 0) return n == 0 || errno == ECONNRESET;
    read += static_cast<size_t>(n);
    take(chunk, static_cast<size_t>(n));
  }
  return false;
}

Received read_paced(int fd, const std::vector<ReadStretch>& stretches,
                    std::chrono::seconds give_up) {
  Received got;
  got.closed = take_paced(fd, stretches, give_up,
                          [&got](const char* data, size_t size) { got.bytes.append(data, size); });
  ::close(fd);
  return got;
}

}  // namespace zyvo_e2e
