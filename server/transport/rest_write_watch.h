// The REST write limit as a rate: while the server has bytes waiting to go out to a connection's
// client, the client must take them at the floor (take_rate.h) over the limit's window, whatever
// its buffers; a connection whose client takes less is cut, and its answer's memory goes back to
// the budget. What the client has taken is what its TCP has acknowledged (the kernel's count),
// sampled every eighth of the limit while a write is under way. (The kernel reports a full socket
// writable again only once a third of its send buffer has drained, so the time one write takes
// says little about a slow reader.)
//
// One watch per connection socket. The socket calls it on the connection's strand; its timer runs
// on any event-loop thread and the socket may be closed from any thread, so the watch's state is
// shared with the timer and guarded by its own mutex. Included by the REST translation unit only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>

#include "server/transport/client_socket.h"
#include "server/transport/take_rate.h"

namespace zyvo_server::rest {

// The window over which a connection's client must take its answer at the floor. Set once,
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
      const Clock::time_point now = Clock::now();
      state_->rate.begin(now, bytes_acknowledged(state_->descriptor).value_or(0));
      state_->completions_seen = state_->completions;
      arm(state_, now + TakeRate::tick(write_limit()));
    }
  }

  // A write has completed (on the connection's strand).
  void write_done() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->writes_in_flight;
    ++state_->completions;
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
  using Clock = TakeRate::Clock;

  // Invariants: 1. while `armed`, exactly one wait of `timer` is pending; 2. `descriptor` is valid
  // while `open`.
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor), rate(write_limit()) {}
    std::mutex mutex;
    asio::steady_timer timer;
    int descriptor = -1;
    bool open = true;
    bool armed = false;
    int writes_in_flight = 0;
    // Writes completed, and their count at the last sample: a write that completed since may be
    // followed at once by the next part of the same answer.
    uint64_t completions = 0;
    uint64_t completions_seen = 0;
    TakeRate rate;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->timer.expires_at(at);
    state->timer.async_wait([state](const asio::error_code& error) { sample(state, error); });
  }

  static void sample(const std::shared_ptr<State>& state, const asio::error_code& error) {
    std::lock_guard lock(state->mutex);
    if (error || !state->open || !state->armed) return;
    const bool completed = state->completions != state->completions_seen;
    state->completions_seen = state->completions;
    if (state->writes_in_flight == 0 && !completed) {  // nothing waits for the client
      state->armed = false;
      return;
    }
    const Clock::time_point now = Clock::now();
    if (const std::optional<uint64_t> taken = bytes_acknowledged(state->descriptor)) {
      state->rate.record(now, *taken);
    }
    if (state->writes_in_flight > 0 && state->rate.below_floor()) {
      // The pending write fails and the framework closes the connection.
      reset_connection(state->descriptor);
      state->armed = false;
      return;
    }
    arm(state, now + TakeRate::tick(write_limit()));
  }

  std::shared_ptr<State> state_;  // made at the first write
};

}  // namespace zyvo_server::rest
