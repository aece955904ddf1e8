// Bounds that only a whole request's figures decide: a run over one chunk of the request's rows
// records its figures of such a value instead of deciding alone, and the executor adds up every
// chunk's figures and checks the totals, so that whether a request is refused does not depend on
// how it is split. Plain data and a pure function; safe on any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/status.h"

namespace zyvo::rt::impl {

// One chunk's figures of one bounded value, or (given to `check`) the totals of every chunk's.
struct RequestBound {
  std::string op_name;  // with `output`, the same in every chunk's run of the graph
  std::string output;
  int64_t rows = 0;       // summed over the chunks
  int64_t width = 0;      // the widest chunk's
  uint64_t count = 0;     // summed
  uint64_t in_bytes = 0;  // summed
  int64_t in_width = 0;   // the widest chunk's
  // The check of the totals: the status a run over all the rows would give.
  Status (*check)(const RequestBound& total) = nullptr;
};

// Totals the bounds that the chunks (in chunk order) recorded, value by value, and checks them
// in the order the values were first recorded; throws std::runtime_error with the first failing
// check's message, as a failing node does.
void check_request_bounds(const std::vector<std::vector<RequestBound>>& chunks);

}  // namespace zyvo::rt::impl
