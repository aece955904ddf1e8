#include "server/serving/prediction_workers.h"

#include <system_error>
#include <utility>

namespace zyvo_server {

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
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void PredictionWorkers::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job answers its own request; nothing it throws may end the worker.
    }
  }
}

}  // namespace zyvo_server
