// Per-call time, measured the same way on every side of a comparison (and in sklearn_compare.py):
// one untimed call first, then calls until at least `min_seconds` have passed and at least three
// were made; the median of the timed calls, in seconds. Wall time, or with `thread_cpu` the
// calling thread's CPU time, which on a machine that other work shares leaves out the time the
// thread waits for a core (both predictors then must run on the calling thread alone).
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zyvo::bench {

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

template <typename Call>
double median_seconds(Call&& call, double min_seconds, bool thread_cpu = false) {
  auto now = [thread_cpu] {
    return thread_cpu
               ? thread_cpu_seconds()
               : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                     .count();
  };
  call();
  std::vector<double> times;
  double total = 0;
  while (times.size() < 3 || total < min_seconds) {
    const double start = now();
    call();
    times.push_back(now() - start);
    total += times.back();
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace zyvo::bench
