#include "runtime/loader/load_pool.h"

namespace zyvo::rt::impl {

namespace {

thread_local LoadPool* t_current = nullptr;

}  // namespace

LoadPool::LoadPool(ThreadPool* pool) : pool_(pool), outer_(t_current) { t_current = this; }

LoadPool::~LoadPool() { t_current = outer_; }

ThreadPool* LoadPool::current() { return t_current == nullptr ? nullptr : t_current->pool_; }

}  // namespace zyvo::rt::impl
