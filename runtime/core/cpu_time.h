// CPU time of a thread, for the load work that is charged at what it really takes.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace zyvo::rt::impl {

// The CPU time `clock` has counted, in nanoseconds; 0 when it cannot be read.
inline uint64_t cpu_clock_nanoseconds(clockid_t clock) {
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return 0;
  return static_cast<uint64_t>(used.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(used.tv_nsec);
}

// The calling thread's CPU time, in nanoseconds.
inline uint64_t thread_cpu_nanoseconds() { return cpu_clock_nanoseconds(CLOCK_THREAD_CPUTIME_ID); }

// The CPU time of the thread `thread`, in nanoseconds; 0 when it cannot be read.
inline uint64_t thread_cpu_nanoseconds(pthread_t thread) {
  clockid_t clock{};
  return pthread_getcpuclockid(thread, &clock) == 0 ? cpu_clock_nanoseconds(clock) : 0;
}

}  // namespace zyvo::rt::impl
