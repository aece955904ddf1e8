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
  }
  cv_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PredictionWorkers::post(Job job) {
  int queued = 0;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    queued = queued_.fetch_add(1) + 1;
  }
  // A polling worker that misses this job re-reads the queue under the lock before it sleeps.
  if (queued > polling_.load()) cv_.notify_one();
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
        if (!found) cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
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
