// One thread that runs callbacks at their deadlines on the steady clock: the inference time-outs
// of requests still waiting for their prediction. Owned by the inference path; schedule and
// cancel may be called from any thread.
#pragma once

#include <array>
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
  // unless it is cancelled first. Callbacks must not throw; they run one at a time, in deadline
  // order.
  Key schedule(Clock::time_point deadline, std::function<void()> callback);
  // Forgets the callback of `key`, releasing what it holds. A callback already running, or
  // already run, is not affected, so a callback must itself tolerate a late cancellation.
  void cancel(const Key& key);

 private:
  using Pending = std::map<Key, std::function<void()>>;
  // Every request schedules and cancels once, from many threads at once; the callbacks are
  // spread over shards by key, each with its own lock, so that those threads rarely meet.
  struct Shard {
    std::mutex mutex;
    Pending pending;
  };
  static constexpr size_t kShards = 8;

  void run();
  Shard& shard_of(const Key& key) { return shards_[key.second % kShards]; }
  // The earliest deadline of all shards (max when none is pending), each shard locked in turn.
  Clock::time_point earliest();
  // Takes the callback with the earliest key if it is due at `now`.
  Pending::node_type take_due(Clock::time_point now);

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> next_id_{0};
  // Held by the thread except while it sleeps or runs a callback; guards stop_.
  std::mutex wait_mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  // When the sleeping thread wakes by itself (max: only when notified); min while it is awake and
  // will look at the shards again before it sleeps. A deadline before it needs a notification;
  // the others, the usual case of one time-out for every request, wake nothing.
  std::atomic<Clock::rep> wake_at_{Clock::time_point::min().time_since_epoch().count()};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zyvo_server
