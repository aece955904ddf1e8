// Worker pool: each index exactly once, failures carried to the caller, and safe sharing of one
// pool by concurrent and nested callers (which run their indices on their own thread).
#include "runtime/graph/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {
namespace thread_pool_test {
namespace {

using std::chrono::seconds;

// Per-index call counters; safe to bump from any thread.
class Counts {
 public:
  // The vector gets its full size here because atomics can be neither copied nor moved, so it
  // could not grow later. A negative n would turn into a huge size.
  explicit Counts(int n) : counts_(static_cast<size_t>(n)) {}
  void hit(int i) { counts_[static_cast<size_t>(i)].fetch_add(1); }
  // Indices whose count is not exactly one.
  std::vector<int> wrong() const {
    // Catches skipped indices (count 0) as well as repeated ones (2 or more). Returning the
    // indices lets a failed comparison print which ones went wrong. Call it once the set has
    // finished.
    std::vector<int> bad;
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i].load() != 1) bad.push_back(static_cast<int>(i));
    }
    return bad;
  }

 private:
  std::vector<std::atomic<int>> counts_;
};

TEST(ThreadPoolTest, NonPositiveCountNeverCallsTheFunction) {
  ThreadPool pool(3);
  for (int n : {0, -1, -1000}) {
    std::atomic<int> calls{0};
    pool.parallel_for(n, [&](int) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 0) << "n = " << n;
  }
}

TEST(ThreadPoolTest, RunsEveryIndexExactlyOnce) {
  struct Case {
    int workers;
    int n;
  };
  // Covers a single worker, fewer indices than workers, equal numbers, many more indices, a count
  // that does not divide evenly (17 over 8), and no workers at all.
  const Case cases[] = {{1, 5}, {4, 1}, {4, 4}, {4, 3}, {3, 1000}, {8, 17}, {0, 6}};
  for (const Case& c : cases) {
    ThreadPool pool(c.workers);
    Counts counts(c.n);
    pool.parallel_for(c.n, [&](int i) { counts.hit(i); });
    EXPECT_EQ(counts.wrong(), std::vector<int>{}) << c.workers << " workers, n = " << c.n;
    // The pool stays usable for a second set.
    Counts again(c.n);
    pool.parallel_for(c.n, [&](int i) { again.hit(i); });
    EXPECT_EQ(again.wrong(), std::vector<int>{}) << c.workers << " workers, n = " << c.n;
  }
}

TEST(ThreadPoolTest, IdlePoolRunsTheSetOnItsWorkersWhileTheCallerWaits) {
  ThreadPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // The set of ids is not thread-safe, hence the lock. How many workers took part is not checked,
  // since one fast worker may run many of the indices.
  pool.parallel_for(64, [&](int) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.count(caller), 0u);
}

TEST(ThreadPoolTest, FailureReachesTheCallerAfterTheWholeSetRan) {
  struct Case {
    const char* name;
    int workers;
  };
  // 0 workers exercises the calling-thread path with the same contract.
  for (const Case& c : {Case{"pooled", 4}, Case{"inline", 0}}) {
    ThreadPool pool(c.workers);
    Counts counts(20);
    try {
      pool.parallel_for(20, [&](int i) {
        // Counted before the throw, so index 7 also has a count of one and wrong() can be empty
        // only if the other 19 ran too.
        counts.hit(i);
        if (i == 7) throw std::runtime_error("task 7 failed");
      });
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 7 failed") << c.name;
    }
    EXPECT_EQ(counts.wrong(), std::vector<int>{}) << c.name;

    Counts after(5);
    // A failure belongs to its own set: it must neither surface again here nor cost the pool a
    // worker.
    pool.parallel_for(5, [&](int i) { after.hit(i); });
    EXPECT_EQ(after.wrong(), std::vector<int>{}) << c.name;
  }
}

// Indices 0, 3 and 6 all throw, but a call can raise just one exception. Any of the three is
// accepted, so callers cannot rely on getting the lowest index.
TEST(ThreadPoolTest, SeveralFailuresRaiseOneOfThem) {
  ThreadPool pool(3);
  try {
    pool.parallel_for(9, [](int i) {
      if (i % 3 == 0) throw std::runtime_error("failed " + std::to_string(i));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message == "failed 0" || message == "failed 3" || message == "failed 6") << message;
  }
}

TEST(ThreadPoolTest, NonStandardExceptionTypesPassThrough) {
  ThreadPool pool(2);
  // An int is not a std::exception, so the pool has to carry whatever was thrown with its type
  // intact.
  EXPECT_THROW(pool.parallel_for(4,
                                 [](int i) {
                                   if (i == 2) throw 42;
                                 }),
               int);
  EXPECT_THROW(pool.parallel_for(4, [](int) { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(ThreadPoolTest, EveryIndexChargesTheCallersWorkingMemory) {
  ThreadPool pool(3);
  PredictionMemory memory(TensorMap{});
  std::atomic<int> elsewhere{0};
  // Holds the tensors past the end of the set, so their memory is still charged when it is
  // checked. Each index writes its own slot, which needs no lock.
  std::vector<Tensor> made(6);
  pool.parallel_for(6, [&](int i) {
    if (current_prediction_memory() != &memory) elsewhere.fetch_add(1);
    made[static_cast<size_t>(i)] = Tensor::dense(DataType::FLOAT32, 1024, 64);
  });
  EXPECT_EQ(elsewhere.load(), 0);
  // Six tensors of 1024 x 64 four-byte floats come to 1572864 bytes, with nothing added for
  // overhead.
  EXPECT_EQ(memory.account().in_use(), 6u * 1024 * 64 * 4);
  // A set posted without an account runs without one, on the same workers.
  std::thread([&] {
    // A new thread has no current prediction memory, unlike the test's own thread. The workers
    // must therefore see null here and not the account left from the previous set.
    pool.parallel_for(6, [&](int) {
      if (current_prediction_memory() != nullptr) elsewhere.fetch_add(1);
    });
  }).join();
  EXPECT_EQ(elsewhere.load(), 0);
  // The tensors were made on workers but are freed on this thread, and the charge still goes back
  // to the account they were made under.
  made.clear();
  EXPECT_EQ(memory.account().in_use(), 0u);
}

TEST(ThreadPoolTest, NegativeWorkerCountIsRefused) {
  EXPECT_THROW(ThreadPool(-1), std::length_error);
}

TEST(ThreadPoolTest, DestroyingAnUnusedOrIdlePoolReturns) {
  // Destruction runs on another thread so that a worker that never wakes shows as a time-out
  // instead of a hung test.
  std::atomic<int> ran{0};
  auto destroyed = std::async(std::launch::async, [&ran] {
    { ThreadPool unused(6); }
    // The unused pool has already been destroyed at the closing brace above, so the two
    // destructions are exercised one after the other.
    ThreadPool idle(6);
    idle.parallel_for(3, [&ran](int) { ran.fetch_add(1); });
  });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Raises again anything thrown while building, using or destroying the pools.
  destroyed.get();
  EXPECT_EQ(ran.load(), 3);
}

TEST(ThreadPoolTest, NestedCallFromATaskRunsOnThatWorker) {
  ThreadPool pool(4);
  constexpr int kOuter = 8;
  constexpr int kInner = 16;
  // One counter per pair, at outer * kInner + inner: outer 2 with inner 5 is index 37 of 128.
  Counts counts(kOuter * kInner);
  std::atomic<int> foreign_inner{0};
  pool.parallel_for(kOuter, [&](int outer) {
    // Taken inside the outer task, so each inner index is compared with the thread that made its
    // nested call. Were nested sets queued instead, workers could all end up waiting for each
    // other.
    const std::thread::id worker = std::this_thread::get_id();
    pool.parallel_for(kInner, [&](int inner) {
      if (std::this_thread::get_id() != worker) foreign_inner.fetch_add(1);
      counts.hit(outer * kInner + inner);
    });
  });
  EXPECT_EQ(counts.wrong(), std::vector<int>{});
  EXPECT_EQ(foreign_inner.load(), 0);
}

TEST(ThreadPoolTest, NestedFailureReachesTheOuterCaller) {
  ThreadPool pool(3);
  try {
    pool.parallel_for(3, [&](int outer) {
      pool.parallel_for(4, [&](int inner) {
        // Just one of the 12 pairs throws, so the message is certain. The exception first leaves
        // the nested call on its worker, which makes it the failure of outer index 1, and then
        // travels to the test's thread.
        if (outer == 1 && inner == 2) throw std::runtime_error("inner 1/2");
      });
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inner 1/2");
  }
}

TEST(ThreadPoolTest, CallOnABusyPoolRunsOnTheCallerWithoutWaiting) {
  ThreadPool pool(2);
  std::promise<void> release;
  // Shared, because both of the holder's tasks wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> signalled{false};

  // The first set holds the pool until released.
  std::thread holder([&] {
    pool.parallel_for(2, [&](int) {
      // Both tasks may get here, and setting a promise twice throws. The exchange lets just the
      // first one through.
      if (!signalled.exchange(true)) started.set_value();
      released.wait();
    });
  });
  // Without this wait the second call might find the pool still idle and run on its workers.
  started.get_future().wait();

  auto second = std::async(std::launch::async, [&] {
    const std::thread::id me = std::this_thread::get_id();
    Counts counts(10);
    std::atomic<int> elsewhere{0};
    pool.parallel_for(10, [&](int i) {
      if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
      counts.hit(i);
    });
    return counts.wrong().empty() && elsewhere.load() == 0;
  });
  const bool finished = second.wait_for(seconds(30)) == std::future_status::ready;
  // Release and join come before the assertion, which returns from the test on failure. Returning
  // with the thread unjoined would terminate the program, and its tasks would still be blocked.
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished) << "a call on a busy pool waited for the running set";
  EXPECT_TRUE(second.get());
}

// Many threads share one pool, each also nesting calls from inside its tasks; every call must
// see each of its own indices exactly once.
TEST(ThreadPoolTest, ConcurrentAndNestedCallersStress) {
  // Eight callers compete for one pool of four workers, so calls can meet it both idle and busy.
  ThreadPool pool(4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Ranges from 1 to 9 and varies by thread and round: thread 1 in round 3 gets 1 + (7 + 3)
        // % 9 = 2.
        const int n = 1 + (t * 7 + round) % 9;
        Counts outer(n);
        Counts inner(n * 3);
        try {
          pool.parallel_for(n, [&](int i) {
            outer.hit(i);
            pool.parallel_for(3, [&](int j) { inner.hit(i * 3 + j); });
            // Rounds 0, 50 and 100 fail on purpose at the last index, after its own hit and its
            // nested set, so the counts must be complete in those rounds too.
            if (round % 50 == 0 && i == n - 1) throw std::runtime_error("planned");
          });
          if (round % 50 == 0) failures.fetch_add(1);  // the planned failure went missing
        } catch (const std::runtime_error& e) {
          // Counts an exception in a round that planned none, and one whose text was changed on
          // the way.
          if (round % 50 != 0 || std::string(e.what()) != "planned") failures.fetch_add(1);
        }
        if (!outer.wrong().empty() || !inner.wrong().empty()) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace thread_pool_test
}  // namespace zyvo::rt::impl
