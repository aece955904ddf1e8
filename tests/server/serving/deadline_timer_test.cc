#include "server/serving/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace zyvo_server {
namespace deadline_timer_test {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::Clock;

// Records which callbacks ran, in order, and when.
struct Log {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, Clock::time_point>> fired;

  std::function<void()> entry(int id) {
    return [this, id] {
      std::lock_guard lock(mutex);
      fired.emplace_back(id, Clock::now());
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return fired.size() >= n; });
  }
};

TEST(DeadlineTimer, FiresEachCallbackAtItsDeadlineInDeadlineOrder) {
  Log log;
  DeadlineTimer timer;
  const auto now = Clock::now();
  struct Case {
    int id;
    std::chrono::milliseconds after;
  };
  // Scheduled out of order; a deadline already passed fires at once. The deadlines lie far enough
  // apart that a timer sleeping toward the wrong one is late by more than a busy machine's delay.
  const std::vector<Case> cases = {{3, 900ms}, {1, 300ms}, {0, -5ms}, {2, 600ms}};
  for (const Case& c : cases) timer.schedule(now + c.after, log.entry(c.id));
  ASSERT_TRUE(log.wait_for_count(cases.size(), 5s));
  std::lock_guard lock(log.mutex);
  for (size_t i = 0; i < log.fired.size(); ++i) {
    EXPECT_EQ(log.fired[i].first, static_cast<int>(i));
  }
  for (const auto& [id, at] : log.fired) {
    for (const Case& c : cases) {
      if (c.id != id) continue;
      EXPECT_GE(at, now + c.after) << "callback " << id << " fired early";
      EXPECT_LT(at, now + c.after + 250ms) << "callback " << id << " fired late";
    }
  }
}

// The thread sleeps toward the earliest deadline it knows and is woken only for an earlier one.
// Deadlines sooner than that, later than a cancelled one, or left after the one it waited for was
// cancelled must each still fire at their own time.
TEST(DeadlineTimer, FiresOnTimeWhateverTheThreadWasWaitingFor) {
  Log log;
  DeadlineTimer timer;
  const auto now = Clock::now();
  const auto far = timer.schedule(now + 1h, log.entry(-1));
  timer.schedule(now + 60ms, log.entry(2));  // sooner than the far one
  const auto soon = timer.schedule(now + 20ms, log.entry(-2));
  timer.cancel(soon);                        // the thread still wakes for it, and finds nothing
  timer.schedule(now + 40ms, log.entry(1));  // later than the one it waits for
  timer.cancel(far);
  ASSERT_TRUE(log.wait_for_count(2, 5s));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.fired.size(), 2u);
  const std::chrono::milliseconds due[] = {40ms, 60ms};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log.fired[i].first, static_cast<int>(i) + 1);
    EXPECT_GE(log.fired[i].second, now + due[i]);
    EXPECT_LT(log.fired[i].second, now + due[i] + 1s);  // not toward the far one
  }
}

TEST(DeadlineTimer, ACancelledCallbackNeverRunsAndIsReleased) {
  Log log;
  DeadlineTimer timer;
  auto held = std::make_shared<int>(7);
  const auto key = timer.schedule(Clock::now() + 20ms, [held, &log] { log.entry(-1)(); });
  timer.schedule(Clock::now() + 40ms, log.entry(1));
  timer.cancel(key);
  EXPECT_EQ(held.use_count(), 1);  // the cancelled callback's captures are gone at once
  timer.cancel(key);               // cancelling again, or after the fact, is harmless
  ASSERT_TRUE(log.wait_for_count(1, 5s));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.fired.size(), 1u);
  EXPECT_EQ(log.fired[0].first, 1);
}

// Many threads schedule and cancel at once, with deadlines coming due while others are being
// scheduled: every callback left pending fires exactly once, none that was cancelled does.
// Run under ThreadSanitizer as well.
TEST(DeadlineTimer, SchedulesAndCancelsFromManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kEach = 400;
  DeadlineTimer timer;
  std::atomic<int> fired{0};
  std::atomic<int> cancelled_fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          const auto soon = std::chrono::microseconds(random() % 3000);
          timer.schedule(Clock::now() + soon, [&fired] { fired.fetch_add(1); });
        } else {
          timer.cancel(timer.schedule(Clock::now() + 1h, [&] { cancelled_fired.fetch_add(1); }));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto until = Clock::now() + 10s;
  while (fired.load() < kThreads * kEach / 2 && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), kThreads * kEach / 2);
  EXPECT_EQ(cancelled_fired.load(), 0);
}

TEST(DeadlineTimer, DestructionDropsPendingCallbacksWithoutRunningThem) {
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(1);
  {
    DeadlineTimer timer;
    timer.schedule(Clock::now() + 1h, [held, &ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace deadline_timer_test
}  // namespace zyvo_server
