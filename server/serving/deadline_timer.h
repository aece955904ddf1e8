// One thread that runs callbacks at their deadlines on the steady clock: the inference time-outs
// of requests still waiting for their prediction. Owned by the inference path; schedule and
// cancel may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zyvo_server {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;

  // Starts the thread; throws std::system_error when it cannot start.
  DeadlineTimer();
  // Drops every callback not yet run (without running it) and joins the thread.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Runs `callback` once on the timer's thread at `deadline` (at once when it has passed),
  // unless it is cancelled first. Callbacks must not throw; they run one at a time.
  Key schedule(Clock::time_point deadline, std::function<void()> callback);
  // Forgets the callback of `key`, releasing what it holds. A callback already running, or
  // already run, is not affected, so a callback must itself tolerate a late cancellation.
  void cancel(const Key& key);

 private:
  void run();

  using Pending = std::map<Key, std::function<void()>>;

  std::mutex mutex_;  // guards pending_, stop_ and wake_at_
  std::condition_variable cv_;
  Pending pending_;
  std::atomic<uint64_t> next_id_{0};
  bool stop_ = false;
  // When the sleeping thread wakes by itself (max: only when notified); min while it is awake and
  // will look at pending_ again before it sleeps. A deadline before it needs a notification; the
  // others, the usual case of one time-out for every request, wake nothing.
  Clock::time_point wake_at_ = Clock::time_point::min();
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zyvo_server
