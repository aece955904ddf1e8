#include "server/serving/deadline_timer.h"

namespace zyvo_server {

DeadlineTimer::DeadlineTimer() : thread_(&DeadlineTimer::run, this) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

DeadlineTimer::Key DeadlineTimer::schedule(Clock::time_point deadline,
                                           std::function<void()> callback) {
  Key key;
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    key = Key{deadline, next_id_++};
    const auto it = pending_.emplace(key, std::move(callback)).first;
    earliest = it == pending_.begin();
  }
  if (earliest) cv_.notify_one();
  return key;
}

void DeadlineTimer::cancel(const Key& key) {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(key);
  if (it == pending_.end()) return;
  dropped = std::move(it->second);
  pending_.erase(it);
  // `dropped` is destroyed after the lock is released (declared before the guard).
}

void DeadlineTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = pending_.begin();
    // A copy: the entry may be cancelled, and its node freed, while this thread waits.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    pending_.erase(first);
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A time-out answers its own request; nothing it throws may end the timer.
    }
    callback = nullptr;
    lock.lock();
  }
  pending_.clear();
}

}  // namespace zyvo_server
