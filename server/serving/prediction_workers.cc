#include "server/serving/prediction_workers.h"

#include <immintrin.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace zyvo_server {
namespace {

// How long a worker polls before it sleeps: long enough to catch the next request of a busy
// server, short enough that an idle one costs nothing. Polling yields the core every few checks,
// so it only takes time that no other runnable thread (an event loop, say) wants.
constexpr auto kPollTime = std::chrono::microseconds(200);

}  // namespace

PredictionWorkers::PredictionWorkers(int count) {
  const int n = count < 1 ? 1 : count;
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    try {
      threads_.emplace_back(&PredictionWorkers::run, this);
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
      break;
    }
  }
}

PredictionWorkers::~PredictionWorkers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (Sleeper* sleeper : sleepers_) {
      sleeper->woken = true;
      sleeper->cv.notify_one();
    }
    sleepers_.clear();
  }
  for (std::thread& thread : threads_) thread.join();
}

void PredictionWorkers::post(Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  const int queued = queued_.fetch_add(1) + 1;
  // A polling worker that misses this job re-reads the queue under the lock before it sleeps.
  if (queued > polling_.load() && !sleepers_.empty()) {
    // Notified under the lock: the sleeper, which lives on its thread's stack, cannot leave its
    // wait before.
    Sleeper* wake = sleepers_.back();
    sleepers_.pop_back();
    wake->woken = true;
    wake->cv.notify_one();
  }
}

void PredictionWorkers::sleep(std::unique_lock<std::mutex>& lock) {
  Sleeper me;
  sleepers_.push_back(&me);
  me.cv.wait(lock, [&me] { return me.woken; });
}

bool PredictionWorkers::poll_for_job() {
  polling_.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + kPollTime;
  bool found = false;
  for (unsigned spins = 0;; ++spins) {
    if (queued_.load() > 0) {
      found = true;
      break;
    }
    if (spins % 16 == 15) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::yield();
    } else {
      _mm_pause();
    }
  }
  polling_.fetch_sub(1);
  return found;
}

void PredictionWorkers::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && !stop_) {
        lock.unlock();
        const bool found = poll_for_job();
        lock.lock();
        if (!found) {
          while (!stop_ && queue_.empty()) sleep(lock);
        }
      }
      if (queue_.empty()) {
        if (stop_) return;  // stopping, and nothing is left to run
        continue;           // another worker took the job this one saw
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1);
    }
    try {
      job();
    } catch (...) {
      // A job answers its own request; nothing it throws may end the worker.
    }
  }
}

}  // namespace zyvo_server
