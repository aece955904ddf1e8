#include "server/serving/deadline_timer.h"

#include <algorithm>

namespace zyvo_server {
namespace {

DeadlineTimer::Clock::rep ticks(DeadlineTimer::Clock::time_point t) {
  return t.time_since_epoch().count();
}

}  // namespace

DeadlineTimer::DeadlineTimer() : thread_(&DeadlineTimer::run, this) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(wait_mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

DeadlineTimer::Key DeadlineTimer::schedule(Clock::time_point deadline,
                                           std::function<void()> callback) {
  // The map node is made and freed outside the shard's lock.
  const Key key{deadline, next_id_.fetch_add(1, std::memory_order_relaxed)};
  Pending node;
  node.emplace(key, std::move(callback));
  {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    shard.pending.insert(node.extract(node.begin()));
  }
  // The thread publishes when it will wake before it looks at the shards a last time, and this
  // reads it after the insertion: either it sees the deadline, or this sees when it sleeps to.
  if (ticks(deadline) < wake_at_.load()) {
    std::lock_guard lock(wait_mutex_);
    cv_.notify_one();
  }
  return key;
}

void DeadlineTimer::cancel(const Key& key) {
  Pending::node_type dropped;  // destroyed, with what the callback holds, after the lock
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  dropped = shard.pending.extract(key);
}

DeadlineTimer::Clock::time_point DeadlineTimer::earliest() {
  Clock::time_point first = Clock::time_point::max();
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    if (!shard.pending.empty()) first = std::min(first, shard.pending.begin()->first.first);
  }
  return first;
}

DeadlineTimer::Pending::node_type DeadlineTimer::take_due(Clock::time_point now) {
  Shard* owner = nullptr;
  Key first{Clock::time_point::max(), 0};
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    if (!shard.pending.empty() && shard.pending.begin()->first < first) {
      first = shard.pending.begin()->first;
      owner = &shard;
    }
  }
  if (owner == nullptr || first.first > now) return {};
  std::lock_guard lock(owner->mutex);
  return owner->pending.extract(first);  // empty when it was cancelled in the meantime
}

void DeadlineTimer::run() {
  std::unique_lock lock(wait_mutex_);
  while (!stop_) {
    wake_at_.store(ticks(Clock::time_point::min()));
    lock.unlock();
    for (Pending::node_type due = take_due(Clock::now()); !due.empty();
         due = take_due(Clock::now())) {
      try {
        due.mapped()();
      } catch (...) {
        // A time-out answers its own request; nothing it throws may end the timer.
      }
    }
    lock.lock();
    if (stop_) break;
    const Clock::time_point next = earliest();
    wake_at_.store(ticks(next));
    // A deadline scheduled while the thread was awake woke nothing; this look finds it.
    if (earliest() < next) continue;
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else if (Clock::now() < next) {
      cv_.wait_until(lock, next);
    }
  }
  lock.unlock();
  for (Shard& shard : shards_) {
    Pending dropped;
    std::lock_guard shard_lock(shard.mutex);
    dropped.swap(shard.pending);
  }
}

}  // namespace zyvo_server
