#include "runtime/graph/thread_pool.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace zyvo::rt::impl {
namespace {

// The pool whose worker the calling thread is, if any: such a thread must never wait on its
// own pool, since the set it would wait for could need this very worker to finish.
thread_local const ThreadPool* t_worker_of = nullptr;

}  // namespace

ThreadPool::ThreadPool(int n) {
  if (n < 0) throw std::length_error("zyvo: negative worker count " + std::to_string(n));
  workers.reserve(static_cast<size_t>(n));
  try {
    for (int i = 0; i < n; ++i) workers.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++generation;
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
    ++generation;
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
  ++generation;
  task = &fn;
  n_tasks = n;
  next = 0;
  active = 0;
  failure = nullptr;
  lock.unlock();
  cv.notify_all();

  lock.lock();
  cv.wait(lock, [this] { return active == 0 && next >= n_tasks; });
  std::exception_ptr error = std::exchange(failure, nullptr);
  task = nullptr;
  n_tasks = 0;
  next = 0;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void ThreadPool::worker_loop() {
  t_worker_of = this;
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t served = generation - 1;  // a fresh worker looks at the current set once
  for (;;) {
    if (stop) return;
    if (generation == served) {
      cv.wait(lock);
      continue;
    }
    const uint64_t posted = generation;
    while (next < n_tasks) {
      const int index = next++;
      ++active;
      const std::function<void(int)>* fn = task;
      lock.unlock();
      std::exception_ptr error;
      try {
        (*fn)(index);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !failure) failure = std::move(error);
      --active;
      if (active == 0 && next >= n_tasks) cv.notify_all();
    }
    served = posted;
  }
}

}  // namespace zyvo::rt::impl
