/*
 * Keeps a per-thread pointer to the innermost scope's merged requests. Each scope restores the one
 * before it, so scopes must end in reverse order, on their own thread.
 */
#include "runtime/graph/merged_requests.h"

#include <utility>

namespace zyvo::rt::impl {
namespace {

thread_local const MergedRequests* t_merged = nullptr;

}  // namespace

MergedRequestsScope::MergedRequestsScope(MergedRequests merged) noexcept
    : merged_(std::move(merged)), previous_(t_merged) {
  t_merged = &merged_;
}

MergedRequestsScope::~MergedRequestsScope() { t_merged = previous_; }

const MergedRequests* merged_requests_of(int rows) noexcept {
  return t_merged != nullptr && t_merged->rows == rows ? t_merged : nullptr;
}

}  // namespace zyvo::rt::impl
