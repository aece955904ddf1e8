#include "server/transport/answer_watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/transport/client_socket.h"
#include "server/transport/grpc_listener.h"
#include "server/transport/take_rate.h"

namespace zyvo_server {

using Clock = TakeRate::Clock;

// Invariants: 1. the answer's call is ended (its connection reset, or `cancel` called) at most
// once, only while `ending`, which only the watch's thread sets and clears; 2. once `done`, it is
// not ended; 3. `place` is valid while `listed`, both under the watch's mutex.
struct WatchedAnswer::State {
  explicit State(Clock::duration window) : rate(window) {}
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool ending = false;
  bool reset = false;  // how the call is ended: its connection reset, or `cancel`
  std::function<void()> cancel;
  std::shared_ptr<const CallConnection> connection;
  TakeRate rate;
  Clock::time_point due;  // when the answer must be gone, however its connection moves
  std::list<std::shared_ptr<State>>::iterator place;
  bool listed = false;
};

namespace {

using State = WatchedAnswer::State;

thread_local bool t_watch_thread = false;

class AnswerWatch {
 public:
  // Never destroyed: its thread runs for the life of the process.
  static AnswerWatch& instance() {
    static AnswerWatch* const watch = new AnswerWatch();
    return *watch;
  }

  Clock::duration window() const { return std::chrono::milliseconds(window_ms_.load()); }
  void set_window(std::chrono::milliseconds window) {
    window_ms_ = std::max<int64_t>(1, window.count());
  }

  // Throws std::system_error when the watch's thread cannot start.
  void add(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex_);
    if (!running_) {
      std::thread([this] { run(); }).detach();
      running_ = true;
    }
    state->place = watched_.insert(watched_.end(), state);
    state->listed = true;
  }

  void remove(State& state) {
    std::lock_guard lock(mutex_);
    if (!state.listed) return;
    watched_.erase(state.place);
    state.listed = false;
  }

 private:
  void run() noexcept {
    t_watch_thread = true;
    while (true) {
      std::this_thread::sleep_for(TakeRate::tick(window()));
      std::vector<std::shared_ptr<State>> to_end;
      try {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<State>& state : watched_) {
          if (due_to_end(*state, now)) to_end.push_back(state);
        }
      } catch (...) {
        // Out of memory for the list: the calls found so far are ended, the others next time.
      }
      for (const std::shared_ptr<State>& state : to_end) end(*state);
    }
  }

  // Samples the answer's connection; true, with `ending` set, when its call is to be ended.
  static bool due_to_end(State& state, Clock::time_point now) {
    std::lock_guard lock(state.mutex);
    if (state.done || state.ending || !state.cancel) return false;
    if (state.connection) {
      if (const std::optional<uint64_t> taken =
              bytes_acknowledged(state.connection->descriptor())) {
        state.rate.record(now, *taken);
        state.reset = state.rate.below_floor();
      }
    }
    state.ending = state.reset || now >= state.due;
    return state.ending;
  }

  static void end(State& state) {
    std::function<void()> cancel;
    {
      std::lock_guard lock(state.mutex);
      cancel = std::move(state.cancel);
    }
    if (state.reset) {
      reset_connection(state.connection->descriptor());
    } else {
      try {
        cancel();
      } catch (...) {
        // Not cancelled: the call ends with its connection.
      }
    }
    {
      std::lock_guard lock(state.mutex);
      state.ending = false;
    }
    state.ended.notify_all();
  }

  std::atomic<int64_t> window_ms_{15000};
  std::mutex mutex_;
  std::list<std::shared_ptr<State>> watched_;
  bool running_ = false;
};

}  // namespace

WatchedAnswer::~WatchedAnswer() {
  {
    std::unique_lock lock(state_->mutex);
    state_->done = true;
    // A cancel that ends the call on the watch's own thread finds the call done here.
    if (!t_watch_thread) state_->ended.wait(lock, [&] { return !state_->ending; });
  }
  AnswerWatch::instance().remove(*state_);
}

void set_answer_write_limit(std::chrono::milliseconds limit) {
  AnswerWatch::instance().set_window(limit);
}

std::unique_ptr<WatchedAnswer> watch_answer(std::shared_ptr<const CallConnection> connection,
                                            uint64_t answer_bytes,
                                            std::function<void()> cancel) noexcept {
  try {
    AnswerWatch& watch = AnswerWatch::instance();
    const Clock::duration window = watch.window();
    auto state = std::make_shared<State>(window);
    const Clock::time_point now = Clock::now();
    state->due = now + window + TakeRate::at_floor(answer_bytes);
    state->cancel = std::move(cancel);
    if (connection) {
      if (const std::optional<uint64_t> taken = bytes_acknowledged(connection->descriptor())) {
        state->rate.begin(now, *taken);
        state->connection = std::move(connection);
      }
    }
    // Made first, so that an answer whose watch could not be had never stays listed.
    auto watched = std::make_unique<WatchedAnswer>(state);
    watch.add(state);
    return watched;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zyvo_server
