// A fixed set of threads that run jobs taken from one first-in first-out queue: the predictions of
// model versions without a batcher (the inference path's set), and the answers to the requests of
// merged batches (the batcher registry's set, shared by its batchers). post may be called from
// any thread, the HTTP event-loop and gRPC threads included, and never blocks on a job.
#pragma once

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

  std::mutex mutex_;  // guards queue_ and stop_
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zyvo_server
