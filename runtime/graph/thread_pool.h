// ThreadPool: a model's fixed set of worker threads, running the indices 0..n-1 of one function
// per parallel_for call while the caller waits. Called by the graph executor (row blocks) and by
// tree-ensemble nodes (trees of one row). Safe to call from any number of threads at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zyvo::rt::impl {

class PredictionMemory;
class MemoryPart;

// Invariants:
//  1. At most one task set is posted at a time; `task` is non-null exactly while one is.
//  2. Every plain field below `mutex` is read and written only under it; task functions run
//     outside it. The two atomics at the end are written under it too, and read without it.
//  3. A set ends when `next` >= `n_tasks` and `active` is 0; only then does its poster return,
//     so the function `task` points at (on the poster's stack) is never used after that.
//  4. A parallel_for that finds a set already posted, or that runs on one of this pool's own
//     workers, never waits on the pool: it runs its indices on the calling thread.
class ThreadPool {
 public:
  // Starts `n` workers. Throws std::length_error for n < 0 before any thread starts; when a
  // thread cannot be made, the ones already started are stopped and joined before the throw.
  explicit ThreadPool(int n);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops and joins every worker. No parallel_for may still be running on the pool.
  ~ThreadPool();

  // Runs fn(i) for every i in 0..n-1, each exactly once, and returns when all have returned.
  // Normally the workers run them while the caller waits; when the pool is busy with another
  // set, when called from one of its own workers, or when it has no workers, the indices run on
  // the calling thread. Every index runs even when some throw; then the first failure caught is
  // rethrown on the caller. n <= 0 returns at once. fn must tolerate concurrent calls. Each index
  // runs with the caller's working-memory account (its prediction and the part of it current)
  // current, so what a task allocates is charged where the caller's own allocations are.
  void parallel_for(int n, const std::function<void(int)>& fn);

  int num_workers() const { return static_cast<int>(workers.size()); }

 private:
  void worker_loop();
  // Runs every index on the calling thread with the same failure semantics as a posted set.
  static void run_inline(int n, const std::function<void(int)>& fn);

  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable cv;       // workers wait here for a set
  std::condition_variable done_cv;  // the poster waits here for its set to end
  const std::function<void(int)>* task = nullptr;
  PredictionMemory* task_memory = nullptr;  // the poster's prediction, alive while its set runs
  MemoryPart* task_part = nullptr;          // the part of it current on the poster
  int n_tasks = 0;
  int next = 0;
  int active = 0;
  uint64_t generation = 0;  // wraps harmlessly: only compared for equality
  bool stop = false;
  std::exception_ptr failure;  // first failure of the current set
  // Lock-free mirrors of `generation` as last posted and of the last generation whose set ended.
  // Only the bounded spins before a thread blocks read them; the fields under `mutex` decide.
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> ended{0};
};

}  // namespace zyvo::rt::impl
