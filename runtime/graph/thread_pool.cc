#include "runtime/graph/thread_pool.h"

#include <immintrin.h>

#include <cassert>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {
namespace {

// The pool whose worker the calling thread is, if any: such a thread must never wait on its
// own pool, since the set it would wait for could need this very worker to finish.
thread_local const ThreadPool* t_worker_of = nullptr;

// How long a worker that has finished a set, and a poster whose set is running, watch for what
// they wait for before blocking. Waking a blocked thread costs microseconds on bare metal and
// tens of them under a hypervisor, far more than the short sets of one-row predictions take;
// the spin bounds the CPU that an idle pool burns after each set.
constexpr std::chrono::microseconds kSpinBeforeBlocking(50);

template <typename Ready>
void spin_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeBlocking;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

// Takes the lock, trying for a short while before blocking: the sections under it are a few
// dozen instructions, and a thread that blocks on a contended mutex sleeps far longer.
void lock_spinning_briefly(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 200; ++i) {
    if (lock.try_lock()) return;
    _mm_pause();
  }
  lock.lock();
}

}  // namespace

ThreadPool::ThreadPool(int n) {
  if (n < 0) throw std::length_error("zyvo: negative worker count " + std::to_string(n));
  workers.reserve(static_cast<size_t>(n));
  try {
    for (int i = 0; i < n; ++i) workers.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      posted.store(++generation, std::memory_order_release);
      stop = true;
    }
    cv.notify_all();
    for (std::thread& worker : workers) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    posted.store(++generation, std::memory_order_release);
    stop = true;
  }
  cv.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void ThreadPool::run_inline(int n, const std::function<void(int)>& fn) {
  std::exception_ptr first;
  for (int i = 0; i < n; ++i) {
    try {
      fn(i);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void ThreadPool::parallel_for(int n, const std::function<void(int)>& fn) {
  if (n <= 0) return;
  if (workers.empty() || t_worker_of == this) {
    run_inline(n, fn);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  if (task != nullptr) {
    lock.unlock();
    run_inline(n, fn);
    return;
  }
  const uint64_t mine = ++generation;
  task = &fn;
  task_memory = current_prediction_memory();
  task_part = current_memory_part();
  n_tasks = n;
  next = 0;
  active = 0;
  failure = nullptr;
  posted.store(mine, std::memory_order_release);
  lock.unlock();
  cv.notify_all();

  spin_until([&] { return ended.load(std::memory_order_acquire) == mine; });
  lock_spinning_briefly(lock);
  done_cv.wait(lock, [this] { return active == 0 && next >= n_tasks; });
  assert(task == &fn && generation == mine && "only the poster ends its own set");
  std::exception_ptr error = std::exchange(failure, nullptr);
  task = nullptr;
  task_memory = nullptr;
  task_part = nullptr;
  n_tasks = 0;
  next = 0;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void ThreadPool::worker_loop() {
  t_worker_of = this;
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t served = generation - 1;  // a fresh worker looks at the current set once
  bool spun = false;
  for (;;) {
    if (stop) return;
    if (generation == served) {
      if (spun) {
        cv.wait(lock);
        continue;
      }
      // Watch for the next set a little before blocking. The test above, made under the lock,
      // still decides, so a set posted meanwhile is never missed.
      spun = true;
      lock.unlock();
      spin_until([&] { return posted.load(std::memory_order_acquire) != served; });
      lock_spinning_briefly(lock);
      continue;
    }
    spun = false;
    const uint64_t serving = generation;
    while (next < n_tasks) {
      const int index = next++;
      ++active;
      const std::function<void(int)>* fn = task;
      PredictionMemory* memory = task_memory;
      MemoryPart* part = task_part;
      lock.unlock();
      std::exception_ptr error;
      try {
        const WorkingMemoryScope charged_to(memory, part);
        (*fn)(index);
      } catch (...) {
        error = std::current_exception();
      }
      lock_spinning_briefly(lock);
      if (error && !failure) failure = std::move(error);
      assert(active > 0 && generation == serving && "a set ends only after its last index");
      --active;
      if (active == 0 && next >= n_tasks) {
        ended.store(serving, std::memory_order_release);
        done_cv.notify_one();
      }
    }
    served = serving;
  }
}

}  // namespace zyvo::rt::impl
