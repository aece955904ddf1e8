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
  // The map node is made and freed outside the lock, which every request takes twice.
  const Key key{deadline, next_id_.fetch_add(1, std::memory_order_relaxed)};
  Pending node;
  node.emplace(key, std::move(callback));
  bool sooner = false;
  {
    std::lock_guard lock(mutex_);
    pending_.insert(node.extract(node.begin()));
    sooner = deadline < wake_at_;
  }
  if (sooner) cv_.notify_one();
  return key;
}

void DeadlineTimer::cancel(const Key& key) {
  Pending::node_type dropped;  // destroyed, with what the callback holds, after the lock
  std::lock_guard lock(mutex_);
  dropped = pending_.extract(key);
}

void DeadlineTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock);
      wake_at_ = Clock::time_point::min();
      continue;
    }
    const auto first = pending_.begin();
    // A copy: the entry may be cancelled, and its node freed, while this thread waits.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      wake_at_ = due;
      cv_.wait_until(lock, due);
      wake_at_ = Clock::time_point::min();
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
