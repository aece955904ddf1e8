// A fixed set of threads that run jobs taken from one first-in first-out queue: the predictions of
// model versions without a batcher (the inference path's set), and the answers to the requests of
// merged batches (the batcher registry's set, shared by its batchers). post may be called from
// any thread, the HTTP event-loop and gRPC threads included, and never blocks on a job. A job
// that finds every worker asleep wakes the one that went to sleep last: its caches (and its core's)
// still hold most of what the last job touched, the model above all, where the one asleep longest
// would start cold.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zyvo_server {

class PredictionWorkers {
 public:
  using Job = std::function<void()>;

  // Starts `count` threads (at least 1). Throws std::system_error when the first cannot start;
  // later refusals leave fewer workers.
  explicit PredictionWorkers(int count);
  // Runs every job already queued, then joins the threads.
  ~PredictionWorkers();
  PredictionWorkers(const PredictionWorkers&) = delete;
  PredictionWorkers& operator=(const PredictionWorkers&) = delete;

  // Queues `job`; one worker runs it once. A job must not throw (what it throws is dropped).
  void post(Job job);
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void run();
  // Polls for a queued job for a short while instead of going to sleep at once; false when none
  // came.
  bool poll_for_job();

  // A sleeping worker, woken by the post that pops it from sleepers_.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };

  // Sleeps until a post or the destructor wakes it; called with `lock` held.
  void sleep(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;                // guards queue_, sleepers_ and stop_
  std::vector<Sleeper*> sleepers_;  // the one that went to sleep last at the back
  std::deque<Job> queue_;
  bool stop_ = false;
  // Waking a sleeping thread costs far more than the prediction of a small request. A worker that
  // has just finished therefore polls for a little while, and post wakes a sleeper only when the
  // queue holds more jobs than there are workers polling for them.
  std::atomic<int> queued_{0};   // queue_.size(), readable without the lock
  std::atomic<int> polling_{0};  // workers in poll_for_job
  std::vector<std::thread> threads_;
};

}  // namespace zyvo_server
