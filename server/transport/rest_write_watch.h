// The REST write limit, measured as the client's progress: a connection whose client has
// acknowledged none of the bytes sent to it for the limit, while the server still has bytes
// waiting to go out to it, is cut; a client that keeps taking bytes keeps its connection however
// long its answer takes. Progress is what the client acknowledges: the bytes handed to the kernel
// less those it still holds unacknowledged (SIOCOUTQ), sampled every quarter of the limit while a
// write is under way. (The kernel reports a full socket writable again only once a third of its
// send buffer has drained, so the time one write takes says little about a slow reader.)
//
// One watch per connection socket. The socket calls it on the connection's strand; its timer runs
// on any event-loop thread and the socket may be closed from any thread, so the watch's state is
// shared with the timer and guarded by its own mutex. Included by the REST translation unit only.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <restinio/all.hpp>

namespace zyvo_server::rest {

// How long a connection's client may accept nothing while the server has bytes for it. Set once,
// before the listener opens.
inline std::chrono::milliseconds& write_limit() {
  static std::chrono::milliseconds limit{15000};
  return limit;
}

class WriteWatch {
 public:
  // A write of `socket` has started (on the connection's strand).
  void write_started(asio::ip::tcp::socket& socket) {
    if (!state_) state_ = std::make_shared<State>(socket.get_executor());
    std::lock_guard lock(state_->mutex);
    state_->descriptor = socket.native_handle();
    ++state_->writes_in_flight;
    if (!state_->armed) {
      state_->armed = true;
      state_->last_progress = Clock::now();
      state_->measured = false;
      state_->completions_seen = state_->completions;
      arm(state_, state_->last_progress + tick());
    }
  }

  // A write has completed, having handed `bytes` to the kernel.
  void write_done(std::size_t bytes) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->writes_in_flight;
    state_->handed += static_cast<int64_t>(bytes);
    ++state_->completions;
  }

  // `bytes` written to the socket outside the connection's writes (the interim 100 Continue).
  void handed_outside(asio::ip::tcp::socket& socket, std::size_t bytes) {
    if (!state_) state_ = std::make_shared<State>(socket.get_executor());
    std::lock_guard lock(state_->mutex);
    state_->handed += static_cast<int64_t>(bytes);
  }

  // The socket's descriptor is about to be closed (or the socket destroyed): the timer must not
  // touch it any more. From any thread.
  void closing() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    state_->armed = false;
    asio::error_code ignored;
    state_->timer.cancel(ignored);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Invariant: while `armed`, exactly one wait of `timer` is pending; `descriptor` is valid while
  // `open`.
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    std::mutex mutex;
    asio::steady_timer timer;
    int descriptor = -1;
    bool open = true;
    bool armed = false;
    int writes_in_flight = 0;
    int64_t handed = 0;        // bytes the kernel has taken from this connection
    int64_t acknowledged = 0;  // at the last sample
    bool measured = false;     // whether `acknowledged` has been sampled since the watch armed
    uint64_t completions = 0;
    uint64_t completions_seen = 0;
    Clock::time_point last_progress;
  };

  static Clock::duration tick() {
    return std::max<Clock::duration>(write_limit() / 4, std::chrono::milliseconds(10));
  }

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->timer.expires_at(at);
    state->timer.async_wait([state](const asio::error_code& error) { sample(state, error); });
  }

  static void sample(const std::shared_ptr<State>& state, const asio::error_code& error) {
    std::lock_guard lock(state->mutex);
    if (error || !state->open || !state->armed) return;
    if (state->writes_in_flight == 0) {  // nothing waits for the client: no limit runs
      state->armed = false;
      return;
    }
    const Clock::time_point now = Clock::now();
    int unacknowledged = 0;
    bool progress = state->completions != state->completions_seen;
    state->completions_seen = state->completions;
    if (::ioctl(state->descriptor, SIOCOUTQ, &unacknowledged) == 0) {
      const int64_t acknowledged = state->handed - unacknowledged;
      if (state->measured && acknowledged > state->acknowledged) progress = true;
      state->acknowledged = acknowledged;
      state->measured = true;
    }
    if (progress) state->last_progress = now;
    if (now - state->last_progress >= write_limit()) {
      // Reset rather than a FIN behind the bytes the client never took: the pending write fails
      // and the framework closes the connection, whose kernel buffers go at once.
      const linger reset{1, 0};
      ::setsockopt(state->descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(state->descriptor, SHUT_RDWR);
      state->armed = false;
      return;
    }
    arm(state, std::min(state->last_progress + write_limit(), now + tick()));
  }

  std::shared_ptr<State> state_;  // made at the first write
};

}  // namespace zyvo_server::rest
