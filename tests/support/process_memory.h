// A process's resident memory as Linux reports it in /proc/<pid>/status, for tests that bound
// what a request makes a process hold. Plain functions.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace zyvo::rt::testing {

// The bytes of a "VmRSS:" or "VmHWM:" (peak) line of `status_path`; 0 when it has none.
inline uint64_t status_bytes(const std::string& status_path, const std::string& key) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) << 10;
  }
  return 0;
}

// Restarts the peak of process `pid` ("self" for this one) from its current resident memory.
inline void reset_peak(const std::string& pid) {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

// How far this process's resident memory rose above where it stood while `fn` ran, in bytes.
template <typename Fn>
uint64_t peak_rise(Fn&& fn) {
  reset_peak("self");
  const uint64_t before = status_bytes("/proc/self/status", "VmRSS:");
  fn();
  const uint64_t peak = status_bytes("/proc/self/status", "VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace zyvo::rt::testing
