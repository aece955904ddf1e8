#include "support/paced_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zyvo_e2e {

using Clock = std::chrono::steady_clock;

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

Received read_paced(int fd, const std::vector<ReadStretch>& stretches,
                    std::chrono::seconds give_up) {
  Received got;
  const auto deadline = Clock::now() + give_up;
  char chunk[16 * 1024];
  size_t stretch = 0;
  bool started = false;  // whether the current stretch's pause is over
  auto stretch_start = Clock::now();
  size_t stretch_first_byte = 0;
  while (Clock::now() < deadline) {
    while (stretch < stretches.size() && got.bytes.size() >= stretches[stretch].until) {
      ++stretch;
      started = false;
    }
    const ReadStretch pace = stretch < stretches.size() ? stretches[stretch] : ReadStretch{};
    if (!started) {
      std::this_thread::sleep_for(pace.pause);
      started = true;
      stretch_start = Clock::now();
      stretch_first_byte = got.bytes.size();
    }
    size_t most = sizeof chunk;
    if (pace.rate > 0) {
      const double seconds = static_cast<double>(got.bytes.size() - stretch_first_byte) / pace.rate;
      std::this_thread::sleep_until(stretch_start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds)));
      most = 4096;  // small reads, so that the pace holds within a fraction of a second
    }
    if (pace.until != std::string::npos) most = std::min(most, pace.until - got.bytes.size());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, most, 0);
    if (n <= 0) {
      got.closed = n == 0 || errno == ECONNRESET;
      break;
    }
    got.bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace zyvo_e2e
