// A prediction that answers several requests at once, their rows one after another (the
// batcher's merged batch). Within the scope, a prediction on this thread over exactly `rows` rows
// runs each request's rows in row blocks of their own, cut as they would be were the request
// alone, so that what a block may hold comes from its own request's bytes: a request's verdict
// merged is its verdict alone, and a neighbour never lends it room.
#pragma once

#include <vector>

namespace zyvo::rt::impl {

struct MergedRequests {
  std::vector<int> starts;  // where each request's rows begin, ascending, the first 0
  int rows = 0;             // all of them
};

class MergedRequestsScope {
 public:
  explicit MergedRequestsScope(MergedRequests merged) noexcept;
  ~MergedRequestsScope();
  MergedRequestsScope(const MergedRequestsScope&) = delete;
  MergedRequestsScope& operator=(const MergedRequestsScope&) = delete;

 private:
  MergedRequests merged_;
  const MergedRequests* previous_;
};

// The merged requests of a prediction over `rows` rows on this thread, or null.
const MergedRequests* merged_requests_of(int rows) noexcept;

}  // namespace zyvo::rt::impl
