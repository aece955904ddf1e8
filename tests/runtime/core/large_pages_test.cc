// Large buffers start on a 2 MiB boundary and fault in huge pages where the kernel offers them;
// small ones keep the common alignment.
#include "runtime/core/large_pages.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zyvo::rt::impl {
namespace large_pages_test {
namespace {

uint64_t minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_minflt);
}

bool huge_pages_on_advice() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
}

TEST(LargePagesTest, LargeBuffersStartOnAHugePage) {
  for (const size_t nbytes : {kLargeBufferBytes + 1, size_t{24} << 20}) {
    void* data = map_buffer(nbytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % (size_t{2} << 20), 0u) << nbytes;
    std::memset(data, 1, nbytes);
    unmap_buffer(data, nbytes);
  }
}

// The flags /proc/self/smaps lists for the mapping that holds `address` ("VmFlags: rd wr mr ...").
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &begin, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

// Whether the kernel then hands out huge pages depends on its free memory, so the test holds
// what this code decides: the buffer's mapping is advised for them (the "hg" flag). The faults
// are reported, not asserted.
TEST(LargePagesTest, AFreshLargeBufferIsAdvisedForHugePages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator maps memory its own way";
#endif
  if (!huge_pages_on_advice()) GTEST_SKIP() << "transparent huge pages are off";
  constexpr size_t kBytes = size_t{32} << 20;  // 8,192 faults in 4 KiB pages
  void* data = map_buffer(kBytes);
  EXPECT_NE(mapping_flags(data).find(" hg "), std::string::npos) << mapping_flags(data);
  const uint64_t before = minor_faults();
  std::memset(data, 1, kBytes);
  const uint64_t faults = minor_faults() - before;
  unmap_buffer(data, kBytes);
  RecordProperty("faults", std::to_string(faults));
}

}  // namespace
}  // namespace large_pages_test
}  // namespace zyvo::rt::impl
