// Per-thread kernel scratch: a thread's buffer of one tag is reused from call to call and grows
// when asked for more, a request above the cap gets a buffer of its own, and threads never share
// a buffer (run under ThreadSanitizer too).
#include "runtime/models/common/thread_scratch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace thread_scratch_test {
namespace {

using zyvo::rt::impl::kKeptScratchBytes;
using zyvo::rt::impl::ScratchBuffer;

struct TagA;
struct TagB;

TEST(ThreadScratchTest, KeptBuffersAreReusedUpToTheCap) {
  const float* first = nullptr;
  {
    ScratchBuffer<float, TagA> small(100);
    first = small.data();
  }
  {
    ScratchBuffer<float, TagA> again(60);
    EXPECT_EQ(again.data(), first) << "a request that fits is served by the kept buffer";
    // Another tag alive at the same time has a buffer of its own.
    ScratchBuffer<float, TagB> other(60);
    EXPECT_NE(other.data(), again.data());
  }
  const size_t above_cap = kKeptScratchBytes / sizeof(float) + 1;
  const float* grown = nullptr;
  {
    ScratchBuffer<float, TagA> larger(1000);
    grown = larger.data();
    larger.data()[999] = 1.0f;
  }
  {
    ScratchBuffer<float, TagA> huge(above_cap);
    EXPECT_NE(huge.data(), grown) << "a request above the cap is not served by the kept buffer";
    huge.data()[above_cap - 1] = 2.0f;
  }
  ScratchBuffer<float, TagA> after(1000);
  EXPECT_EQ(after.data(), grown) << "the kept buffer survives a request above the cap";
}

TEST(ThreadScratchTest, ThreadsHaveBuffersOfTheirOwn) {
  constexpr int kThreads = 4;
  constexpr size_t kCount = 4096;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int call = 0; call < 50; ++call) {
        ScratchBuffer<int, TagA> buffer(kCount);
        for (size_t i = 0; i < kCount; ++i) buffer.data()[i] = t * 1000 + call;
        for (size_t i = 0; i < kCount; ++i) wrong[t] += buffer.data()[i] != t * 1000 + call;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace thread_scratch_test
