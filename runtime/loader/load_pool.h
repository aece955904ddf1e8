// The worker pool of the model a thread is loading, for load-time work that spreads over the
// model's threads (the local outlier factor's tables). build_graph_executor makes the pool before
// the nodes and opens one LoadPool for the load; the node conversions of that thread ask for it.
#pragma once

namespace zyvo::rt::impl {

class ThreadPool;

// While alive, `pool` (null: none) is the current load's pool on this thread; scopes nest.
class LoadPool {
 public:
  explicit LoadPool(ThreadPool* pool);
  ~LoadPool();
  LoadPool(const LoadPool&) = delete;
  LoadPool& operator=(const LoadPool&) = delete;

  // The pool of the innermost scope of this thread, or null.
  static ThreadPool* current();

 private:
  ThreadPool* pool_;
  LoadPool* outer_;
};

}  // namespace zyvo::rt::impl
