// The CPU time a process has spent, for tests that bound what a request or a load costs in work:
// unlike wall time, it does not grow when the machine is busy with other processes.
#pragma once

#include <time.h>

namespace zyvo::rt::testing {

// CPU seconds every thread of this process has spent so far.
inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU seconds `run` costs this process.
template <typename Run>
double cpu_seconds_of(Run&& run) {
  const double start = process_cpu_seconds();
  run();
  return process_cpu_seconds() - start;
}

}  // namespace zyvo::rt::testing
