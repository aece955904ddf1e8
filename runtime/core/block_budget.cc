/*
 * Keeps, per thread, which row block is running and where its prediction has failed, so that work
 * deep inside a block can stop itself without being handed either value. A BlockStopScope sets the
 * pair and stop_if_overtaken reads it.
 */
#include "runtime/core/block_budget.h"

namespace zyvo::rt::impl {
namespace {

thread_local const std::atomic<int>* t_failed_from = nullptr;
thread_local int t_block_start = 0;

}  // namespace

// Only the pointer is kept, so the atomic must outlive the scope. Scopes nest, each restoring the
// pair it found.
BlockStopScope::BlockStopScope(const std::atomic<int>* failed_from, int start) noexcept
    : previous_failed_from_(t_failed_from), previous_start_(t_block_start) {
  t_failed_from = failed_from;
  t_block_start = start;
}

BlockStopScope::~BlockStopScope() {
  t_failed_from = previous_failed_from_;
  t_block_start = previous_start_;
}

void stop_if_overtaken() {
  // With a failure at row 256, the block starting at 512 stops, while those starting at 0 or 256
  // go on.
  if (t_failed_from != nullptr && t_failed_from->load(std::memory_order_relaxed) < t_block_start) {
    throw BlockOvertaken();
  }
}

std::string BlockPastBudget::refusal(const std::string& subject, int64_t first_row, int64_t rows,
                                     uint64_t bytes, uint64_t budget, bool at_least) {
  // The last row is inclusive: first row 10 with 5 rows reads as rows 10 to 14.
  const std::string where = rows == 1 ? " of row " + std::to_string(first_row)
                                      : " of rows " + std::to_string(first_row) + " to " +
                                            std::to_string(first_row + rows - 1);
  return subject + where + ": " + (at_least ? "at least " : "") + std::to_string(bytes) +
         " bytes, more than the block budget of " + std::to_string(budget) + " bytes";
}

}  // namespace zyvo::rt::impl
