// The process budget's limit for one scope, put back when it ends.
#pragma once

#include <cstdint>

#include "runtime/core/working_memory.h"

namespace zyvo::rt::testing {

class BudgetLimit {
 public:
  explicit BudgetLimit(uint64_t bytes) : before_(impl::MemoryBudget::process().limit()) {
    impl::MemoryBudget::process().set_limit(bytes);
  }
  ~BudgetLimit() { impl::MemoryBudget::process().set_limit(before_); }
  BudgetLimit(const BudgetLimit&) = delete;
  BudgetLimit& operator=(const BudgetLimit&) = delete;

 private:
  uint64_t before_;
};

}  // namespace zyvo::rt::testing
