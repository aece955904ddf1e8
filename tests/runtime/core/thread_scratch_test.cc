/*
 * Checks how thread_scratch lends a thread's memory through ScratchBuffer objects. Each test
 * borrows under a tag type, lets buffers go at the end of inner scopes, and compares addresses to
 * see whether a later borrow got the same memory. Contents are checked as well where two live
 * buffers must not overlap. The order of scopes matters: a slot is lent again only once the buffer
 * holding it is gone.
 */
#include "runtime/core/thread_scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

namespace thread_scratch_test {
namespace {

using zyvo::rt::impl::kKeptScratchBytes;
using zyvo::rt::impl::kScratchAlignment;
using zyvo::rt::impl::ScratchBuffer;
using zyvo::rt::impl::thread_scratch;

// The tags are only template arguments that tell slots apart, so they need no definition.
struct KeptTag;
struct NestedTag;
struct LargeTag;
struct ThreadTag;
struct OtherTag;

// Address zero passes too, so a null buffer has to be ruled out separately.
bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kScratchAlignment == 0; }

TEST(ThreadScratchTest, ASlotLendsTheSameMemoryOnEveryCall) {
  const double* first = nullptr;
  {
    ScratchBuffer<double> a = thread_scratch<double, KeptTag>(100);
    ASSERT_EQ(a.size(), 100u);
    ASSERT_NE(a.data(), nullptr);
    EXPECT_TRUE(aligned(a.data()));
    std::fill(a.begin(), a.end(), 1.5);
    first = a.data();
  }
  // 60 elements fit in what the 100-element borrow left behind, so the address must not change.
  ScratchBuffer<double> again = thread_scratch<double, KeptTag>(60);
  EXPECT_EQ(again.data(), first);
  // Another use site never shares the memory of the first.
  ScratchBuffer<double> other = thread_scratch<double, OtherTag>(60);
  EXPECT_NE(other.data(), again.data());
  const ScratchBuffer<double> empty = thread_scratch<double, KeptTag>(0);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(ThreadScratchTest, ANestedBorrowGetsMemoryOfItsOwn) {
  const int32_t* kept = nullptr;
  {
    ScratchBuffer<int32_t> outer = thread_scratch<int32_t, NestedTag>(64);
    std::fill(outer.begin(), outer.end(), 7);
    kept = outer.data();
    {
      ScratchBuffer<int32_t> inner = thread_scratch<int32_t, NestedTag>(64);
      EXPECT_NE(inner.data(), outer.data());
      EXPECT_TRUE(aligned(inner.data()));
      std::fill(inner.begin(), inner.end(), -1);
    }
    // Differing start addresses would not rule out a partial overlap; an inner -1 showing up here
    // would.
    EXPECT_TRUE(std::all_of(outer.begin(), outer.end(), [](int32_t v) { return v == 7; }));
  }
  // The slot is lent again once the outer buffer is gone.
  ScratchBuffer<int32_t> again = thread_scratch<int32_t, NestedTag>(8);
  EXPECT_EQ(again.data(), kept);
}

TEST(ThreadScratchTest, ABufferAboveTheCapLeavesTheSlotAsItWas) {
  const unsigned char* kept = nullptr;
  {
    ScratchBuffer<unsigned char> small = thread_scratch<unsigned char, LargeTag>(1000);
    kept = small.data();
  }
  {
    ScratchBuffer<unsigned char> large =
        thread_scratch<unsigned char, LargeTag>(kKeptScratchBytes + 1);
    EXPECT_NE(large.data(), kept);
    EXPECT_TRUE(aligned(large.data()));
    // With one-byte elements and a size of kKeptScratchBytes + 1, this index is the last valid
    // one.
    large[kKeptScratchBytes] = 1;  // the whole range is there
  }
  ScratchBuffer<unsigned char> after = thread_scratch<unsigned char, LargeTag>(1000);
  EXPECT_EQ(after.data(), kept);
}

TEST(ThreadScratchTest, EveryThreadHasItsOwnSlot) {
  ScratchBuffer<float> here = thread_scratch<float, ThreadTag>(256);
  std::fill(here.begin(), here.end(), 2.0f);
  const float* there = nullptr;
  std::thread worker([&] {
    ScratchBuffer<float> own = thread_scratch<float, ThreadTag>(256);
    std::fill(own.begin(), own.end(), -2.0f);
    there = own.data();
  });
  // The join orders the worker's write to there before the read below; the pointer is only
  // compared, never dereferenced.
  worker.join();
  EXPECT_NE(there, here.data());
  EXPECT_TRUE(std::all_of(here.begin(), here.end(), [](float v) { return v == 2.0f; }));
}

#ifndef NDEBUG
TEST(ThreadScratchTest, DebugBuildsMarkEveryBorrowUnwritten) {
  {
    ScratchBuffer<uint32_t> a = thread_scratch<uint32_t, KeptTag>(32);
    // Zeros differ from the expected 0xFFFFFFFF, so leftovers of this borrow cannot satisfy the
    // check.
    std::fill(a.begin(), a.end(), 0u);
  }
  ScratchBuffer<uint32_t> b = thread_scratch<uint32_t, KeptTag>(32);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint32_t v) { return v == 0xFFFFFFFFu; }));
}
#endif

}  // namespace
}  // namespace thread_scratch_test
