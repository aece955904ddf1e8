// MemoTable: values found by key, the first kept value winning, the allowance dropping the oldest,
// and many threads keeping and finding at once.
#include "runtime/core/memo_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zyvo::rt::impl {
namespace memo_table_test {
namespace {

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(MemoTableTest, KeepsUnderItsAllowanceAndDropsTheOldestFirst) {
  MemoTable memo;
  EXPECT_EQ(memo.find<int>("a"), nullptr);
  EXPECT_EQ(*memo.keep<int>("a", value(1), 40, 100), 1);
  // A second value under a kept key gives way to the first.
  EXPECT_EQ(*memo.keep<int>("a", value(2), 40, 100), 1);
  EXPECT_EQ(*memo.keep<int>("b", value(3), 40, 100), 3);
  // 40 + 40 + 40 > 100: "a", the oldest, goes.
  EXPECT_EQ(*memo.keep<int>("c", value(4), 40, 100), 4);
  EXPECT_EQ(memo.find<int>("a"), nullptr);
  EXPECT_EQ(*memo.find<int>("b"), 3);
  EXPECT_EQ(*memo.find<int>("c"), 4);
  // A value above the allowance on its own is handed back and not kept; the others stay.
  EXPECT_EQ(*memo.keep<int>("d", value(5), 101, 100), 5);
  EXPECT_EQ(memo.find<int>("d"), nullptr);
  EXPECT_EQ(*memo.find<int>("b"), 3);
}

TEST(MemoTableTest, TablesTogetherKeepNoMoreThanTheProcessMay) {
  MemoTable other;
  {
    MemoTable memo;
    ASSERT_NE(memo.keep<int>("big", value(1), kMemoProcessBytes - 10, kMemoProcessBytes), nullptr);
    ASSERT_NE(memo.find<int>("big"), nullptr);
    // Handed back, not kept: the process has 10 bytes left.
    EXPECT_EQ(*other.keep<int>("small", value(2), 20, 100), 2);
    EXPECT_EQ(other.find<int>("small"), nullptr);
    EXPECT_NE(other.keep<int>("tiny", value(3), 10, 100), nullptr);
    EXPECT_NE(other.find<int>("tiny"), nullptr);
    // Replacing its own value frees its share first.
    EXPECT_EQ(*memo.keep<int>("next", value(4), kMemoProcessBytes - 10, kMemoProcessBytes), 4);
    EXPECT_EQ(memo.find<int>("big"), nullptr);
    EXPECT_NE(memo.find<int>("next"), nullptr);
  }
  // A table gone gives its share back.
  EXPECT_EQ(*other.keep<int>("small", value(2), 20, 100), 2);
  EXPECT_NE(other.find<int>("small"), nullptr);
}

TEST(MemoTableTest, ThreadsKeepingOneKeyAllGetTheSameValue) {
  MemoTable memo;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&memo, &got, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(i % 5);
        if (memo.find<int>(key) == nullptr) memo.keep<int>(key, value(t), 8, 1 << 20);
      }
      got[t] = memo.keep<int>("shared", value(t), 8, 1 << 20);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

}  // namespace
}  // namespace memo_table_test
}  // namespace zyvo::rt::impl
