#include "runtime/core/block_budget.h"

namespace zyvo::rt::impl {

std::string BlockPastBudget::refusal(const std::string& subject, int64_t first_row, int64_t rows,
                                     uint64_t bytes, uint64_t budget, bool at_least) {
  const std::string where = rows == 1 ? " of row " + std::to_string(first_row)
                                      : " of rows " + std::to_string(first_row) + " to " +
                                            std::to_string(first_row + rows - 1);
  return subject + where + ": " + (at_least ? "at least " : "") + std::to_string(bytes) +
         " bytes, more than the block budget of " + std::to_string(budget) + " bytes";
}

}  // namespace zyvo::rt::impl
