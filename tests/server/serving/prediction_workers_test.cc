#include "server/serving/prediction_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zyvo_server {
namespace prediction_workers_test {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released, counting how many run at once.
class Gate {
 public:
  PredictionWorkers::Job job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      peak_ = std::max(peak_, running_);
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      --running_;
      ++done_;
      cv_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return done_ >= n; });
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int peak_ = 0;
  int done_ = 0;
};

TEST(PredictionWorkers, RunAtMostTheirCountAtOnceAndQueueTheRest) {
  Gate gate;
  PredictionWorkers workers(3);
  EXPECT_EQ(workers.size(), 3);
  for (int i = 0; i < 10; ++i) workers.post(gate.job());  // never blocks the caller
  ASSERT_TRUE(gate.wait_running(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.running(), 3);
  gate.open();
  ASSERT_TRUE(gate.wait_done(10));
  EXPECT_EQ(gate.peak(), 3);
}

// Idle workers poll for a while before they sleep, and a post wakes a sleeper only when the
// pollers cannot take all that is queued. Whether a job comes while they poll, as they give up or
// after they sleep, it must run without another post to wake anyone: each job here is waited for
// before the next, after gaps on both sides of the polling time.
TEST(PredictionWorkers, EveryJobRunsWheneverItComes) {
  PredictionWorkers workers(2);
  std::atomic<int> ran{0};
  std::mt19937 random(5);
  std::uniform_int_distribution<int> gap_us(0, 800);
  for (int i = 1; i <= 300; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    workers.post([&ran] { ran.fetch_add(1); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ran.load() < i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(ran.load(), i) << "job " << i << " never ran";
  }
  // Bursts from several threads at once while the workers poll.
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) workers.post([&ran] { ran.fetch_add(1); });
    });
  }
  for (auto& poster : posters) poster.join();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ran.load() < 2300 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 2300);
}

// Jobs far apart (every worker asleep in between) go to the worker that slept last, the one that
// ran the job before: its caches still hold the model. The one asleep longest would take turns.
TEST(PredictionWorkers, AJobAfterAQuietSpellWakesTheWorkerThatRanTheLastOne) {
  PredictionWorkers workers(4);
  constexpr int kJobs = 12;
  std::vector<std::thread::id> ran_on;
  std::mutex mutex;
  std::condition_variable done;
  for (int i = 0; i < kJobs; ++i) {
    workers.post([&] {
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return ran_on.size() == size_t(i + 1); }));
    lock.unlock();
    std::this_thread::sleep_for(20ms);  // well beyond the workers' polling
  }
  // A worker delayed on its way to sleep may miss a turn on a loaded machine; taking turns would
  // give each of the four a quarter.
  const auto same = std::count(ran_on.begin() + 1, ran_on.end(), ran_on.back());
  EXPECT_GE(same, kJobs - 3);
}

TEST(PredictionWorkers, AThrowingJobLeavesTheWorkerServing) {
  PredictionWorkers workers(1);
  std::atomic<int> ran{0};
  workers.post([] { throw std::runtime_error("boom"); });
  workers.post([&] { ++ran; });
  for (int i = 0; i < 1000 && ran.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST(PredictionWorkers, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    PredictionWorkers workers(1);
    workers.post([] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 50; ++i) workers.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(PredictionWorkers, ACountBelowOneStillGivesOneWorker) {
  PredictionWorkers workers(0);
  EXPECT_EQ(workers.size(), 1);
}

}  // namespace
}  // namespace prediction_workers_test
}  // namespace zyvo_server
