/*
 * Folds the chunks' figures into one total per operator, output and check, then runs the checks on
 * the finished totals and throws at the first failure.
 */
#include "runtime/graph/request_bounds.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/core/exception_status.h"
#include "runtime/core/tensor_size.h"

namespace zyvo::rt::impl {

void check_request_bounds(const std::vector<std::vector<RequestBound>>& chunks) {
  std::vector<RequestBound> totals;
  for (const std::vector<RequestBound>& chunk : chunks) {
    for (const RequestBound& bound : chunk) {
      auto total = std::find_if(totals.begin(), totals.end(), [&](const RequestBound& t) {
        // The check is part of the key, so two different checks on one output keep separate
        // totals.
        return t.op_name == bound.op_name && t.output == bound.output && t.check == bound.check;
      });
      if (total == totals.end()) {
        totals.push_back(bound);
        continue;
      }
      total->rows += bound.rows;
      total->width = std::max(total->width, bound.width);
      // Saturating keeps a huge sum at the top of its range; wrapped round, it could look small
      // and pass.
      total->count = saturating_add(total->count, bound.count);
      total->in_bytes = saturating_add(total->in_bytes, bound.in_bytes);
      total->in_width = std::max(total->in_width, bound.in_width);
    }
  }
  for (const RequestBound& total : totals) {
    if (total.check == nullptr) continue;
    if (Status status = total.check(total); !status.ok()) throw_status(status);
  }
}

}  // namespace zyvo::rt::impl
