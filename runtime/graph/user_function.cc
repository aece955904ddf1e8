/*
 * Keeps one current function map per thread; each guard saves the pointer it replaces and restores
 * it when destroyed, which makes nesting work.
 */
#include "runtime/graph/user_function.h"

namespace zyvo::rt::impl {
namespace {

thread_local const UserFunctionMap* t_user_fns = nullptr;

}  // namespace

UserFunctionContext::UserFunctionContext(const UserFunctionMap& functions) noexcept
    : prev(t_user_fns) {
  t_user_fns = &functions;
}

UserFunctionContext::~UserFunctionContext() { t_user_fns = prev; }

const UserFunctionMap* UserFunctionContext::current() noexcept { return t_user_fns; }

}  // namespace zyvo::rt::impl
