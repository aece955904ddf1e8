/*
 * Keeps a per-thread stack of load pools linked through outer_, so scopes must end in reverse
 * order of opening.
 */
#include "runtime/loader/load_pool.h"

namespace zyvo::rt::impl {

namespace {

thread_local LoadPool* t_load_pool = nullptr;

}  // namespace

LoadPool::LoadPool(ThreadPool* pool) : pool_(pool), outer_(t_load_pool) { t_load_pool = this; }

LoadPool::~LoadPool() { t_load_pool = outer_; }

ThreadPool* LoadPool::current() { return t_load_pool == nullptr ? nullptr : t_load_pool->pool_; }

}  // namespace zyvo::rt::impl
