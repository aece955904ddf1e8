// Per-call wall time, measured the same way on every side of a comparison (and in
// sklearn_compare.py): one untimed call first, then calls until at least `min_seconds` have passed
// and at least three were made; the median of the timed calls, in seconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace zyvo::bench {

template <typename Call>
double median_seconds(Call&& call, double min_seconds) {
  using Clock = std::chrono::steady_clock;
  call();
  std::vector<double> times;
  double total = 0;
  while (times.size() < 3 || total < min_seconds) {
    const auto start = Clock::now();
    call();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    total += times.back();
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace zyvo::bench
