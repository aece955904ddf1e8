// A worker's row blocks hand their buffers on to the next block, and what a prediction's blocks and
// answers leave is kept for the next prediction: held in the server's budget while kept, charged
// to whoever takes it, let go when the budget falls short or when it idles.
#include "runtime/core/block_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/core/kept_buffers.h"
#include "runtime/core/tensor.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/core/working_memory.h"
#include "support/budget_limit.h"

namespace block_buffers_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::impl::BlockBuffers;
using zyvo::rt::impl::BlockMemory;
using zyvo::rt::impl::BlockPastBudget;
using zyvo::rt::impl::BlockRows;
using zyvo::rt::impl::buffers_allocated;
using zyvo::rt::impl::kChargedBytes;
using zyvo::rt::impl::KeptBuffers;
using zyvo::rt::impl::MemoryBudget;
using zyvo::rt::impl::PredictionMemory;
using zyvo::rt::testing::BudgetLimit;

constexpr int kCols = 32768;  // a row of 128 KiB of floats

const void* buffer_of(const Tensor& t) { return t.data(); }

// The blocks one worker runs of one prediction: each makes the same two values and frees them.
TEST(BlockBuffersTest, EachBlockTakesTheBuffersTheBlockBeforeItFreed) {
  const TensorMap inputs;
  PredictionMemory prediction(inputs);
  const BlockBuffers buffers;
  const uint64_t budget_before = MemoryBudget::process().in_use();
  const uint64_t made_before = buffers_allocated();
  const void* first = nullptr;
  for (int block = 0; block < 10; ++block) {
    BlockBuffers::current()->next_block();
    const BlockMemory memory(uint64_t{64} << 20, BlockRows{block, 1, true, false});
    const Tensor a = Tensor::uninitialized(DataType::FLOAT32, 1, kCols);
    const Tensor b = Tensor::dense(DataType::FLOAT32, 2, kCols);
    if (block == 0) first = buffer_of(a);
    EXPECT_EQ(buffer_of(a), first) << block;
    // Charged to the block that holds them, as a fresh buffer is.
    EXPECT_EQ(memory.in_use(), 3u * kCols * sizeof(float)) << block;
    EXPECT_EQ(static_cast<const float*>(b.data())[kCols + 7], 0.0f) << "zero-filled when asked";
  }
  EXPECT_EQ(buffers_allocated() - made_before, 2u) << "two buffers made, for the first block";
  EXPECT_EQ(BlockBuffers::current()->reused(), 18u);
  // The kept buffers stay in the budget; their charge is the worker's, not a block's.
  EXPECT_EQ(MemoryBudget::process().in_use() - budget_before, 3u * kCols * sizeof(float));
  EXPECT_EQ(BlockBuffers::current()->kept_bytes(), 3u * kCols * sizeof(float));
}

TEST(BlockBuffersTest, ABufferNoBlockTookGoesWhenTheNextBlockStarts) {
  const BlockBuffers buffers;
  BlockBuffers::current()->next_block();
  { const Tensor wide = Tensor::uninitialized(DataType::FLOAT32, 1, kCols); }
  EXPECT_EQ(buffers.kept_bytes(), kCols * sizeof(float));
  BlockBuffers::current()->next_block();  // the second block makes other sizes
  { const Tensor other = Tensor::uninitialized(DataType::FLOAT32, 2, kCols); }
  EXPECT_EQ(buffers.kept_bytes(), 3u * kCols * sizeof(float));
  BlockBuffers::current()->next_block();  // the first one's buffer was not taken in the second
  EXPECT_EQ(buffers.kept_bytes(), 2u * kCols * sizeof(float));
}

// A text value's cells (the strings of a token matrix) are made again by the next block: their
// room is kept between blocks, held in the budget while kept, and handed back to the budget for the
// value that takes it to charge.
TEST(BlockBuffersTest, TheNextBlockTakesATextValuesCells) {
  constexpr size_t kCells = 8192;  // 256 KiB of strings
  const TensorMap inputs;
  PredictionMemory prediction(inputs);
  const BlockBuffers buffers;
  const uint64_t budget_before = MemoryBudget::process().in_use();
  const std::string* first = nullptr;
  for (int block = 0; block < 3; ++block) {
    BlockBuffers::current()->next_block();
    std::vector<std::string> cells = zyvo::rt::impl::take_string_cells(kCells);
    EXPECT_EQ(MemoryBudget::process().in_use(), budget_before) << block;
    if (block == 0) {
      EXPECT_EQ(cells.capacity(), 0u);
      cells.reserve(kCells);
      first = cells.data();
    }
    EXPECT_EQ(cells.data(), first) << block;
    cells.resize(kCells, "a token longer than the small-string room");
    Tensor text = Tensor::from_strings(1, static_cast<int>(kCells), std::move(cells));
  }
  EXPECT_EQ(MemoryBudget::process().in_use() - budget_before, kCells * sizeof(std::string));
  EXPECT_EQ(buffers.kept_bytes(), kCells * sizeof(std::string));
  // Room for far fewer cells is not taken: the value would hold more than it charges.
  EXPECT_EQ(zyvo::rt::impl::take_string_cells(kCells / 4).capacity(), 0u);
  BlockBuffers::current()->next_block();
  BlockBuffers::current()->next_block();
  EXPECT_EQ(buffers.kept_bytes(), 0u);
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before);
}

// What a block takes again is judged against its own allowance as a fresh buffer is, and another
// prediction's buffer freed during a block is not kept for this one.
TEST(BlockBuffersTest, ATakenBufferIsJudgedAndOnlyItsOwnPredictionsAreKept) {
  std::optional<Tensor> theirs;
  {
    const TensorMap other_inputs;
    PredictionMemory other(other_inputs);
    theirs = Tensor::uninitialized(DataType::FLOAT32, 4, kCols);
  }
  const TensorMap inputs;
  PredictionMemory prediction(inputs);
  const BlockBuffers buffers;
  BlockBuffers::current()->next_block();
  { const Tensor wide = Tensor::uninitialized(DataType::FLOAT32, 1, kCols); }
  ASSERT_EQ(buffers.kept_bytes(), kCols * sizeof(float));
  {
    const BlockMemory small(kChargedBytes, BlockRows{5, 1, true, false});
    EXPECT_THROW(Tensor::uninitialized(DataType::FLOAT32, 1, kCols), BlockPastBudget);
  }
  theirs.reset();
  EXPECT_EQ(buffers.kept_bytes(), 0u)
      << "the taken buffer went with the refusal; theirs is not kept";
}

// A charge that finds the budget short lets the thread's kept buffers go and asks again: kept
// memory never refuses a request.
TEST(BlockBuffersTest, AChargeTheBudgetCannotMeetLetsKeptBuffersGoFirst) {
  const TensorMap inputs;
  PredictionMemory prediction(inputs);
  const BlockBuffers buffers;
  BlockBuffers::current()->next_block();
  { const Tensor wide = Tensor::uninitialized(DataType::FLOAT32, 4, kCols); }
  ASSERT_EQ(buffers.kept_bytes(), 4u * kCols * sizeof(float));
  // Room for a buffer of another size only once the kept one has gone.
  const BudgetLimit limit(MemoryBudget::process().in_use() - buffers.kept_bytes() +
                          2 * kCols * sizeof(float));
  const Tensor other = Tensor::uninitialized(DataType::FLOAT32, 2, kCols);
  EXPECT_EQ(buffers.kept_bytes(), 0u);
}

// A large answer freed after its prediction is kept for the next allocation of its size, held in
// the budget, and goes when idle.
// Keeping on for one test, from nothing kept; the tests after it find it off again.
class KeptBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeptBuffers::enable();
    KeptBuffers::process().release_all();
  }
  void TearDown() override { KeptBuffers::disable(); }
};

TEST_F(KeptBuffersTest, AnAnswerOfTheSameSizeTakesTheLastOnesBufferUntilItIdles) {
  KeptBuffers& kept = KeptBuffers::process();
  const uint64_t budget_before = MemoryBudget::process().in_use();
  const uint64_t made_before = buffers_allocated();
  uint64_t held = 0;  // what the answers of the sizes before are kept with
  // 8 MiB, on huge pages; 128 KiB, the least the server maps on its own.
  for (const int rows : {64, 1}) {
    SCOPED_TRACE(rows);
    const uint64_t bytes = uint64_t{kCols} * sizeof(float) * rows;
    const void* first = nullptr;
    for (int request = 0; request < 3; ++request) {
      const TensorMap inputs;
      std::optional<Tensor> answer;
      {
        PredictionMemory prediction(inputs);
        const zyvo::rt::impl::OutputsScope outputs;
        answer = Tensor::uninitialized(DataType::FLOAT32, rows, kCols);
      }
      if (request == 0) first = answer->data();
      EXPECT_EQ(answer->data(), first) << request;
      answer.reset();
      EXPECT_EQ(MemoryBudget::process().in_use() - budget_before, held + bytes);
    }
    held += bytes;
  }
  EXPECT_EQ(buffers_allocated() - made_before, 2u);
  std::this_thread::sleep_for(KeptBuffers::kIdleKeep + std::chrono::milliseconds(500));
  EXPECT_EQ(kept.kept_bytes(), 0u);
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before);
}

// Past kKeptSmallCount small buffers a freed one goes at once, so that a look for one stays short;
// one that no budget holds is kept only when large, so that the budget bounds the many smaller
// ones.
TEST_F(KeptBuffersTest, WhatIsKeptIsBounded) {
  const uint64_t budget_before = MemoryBudget::process().in_use();
  std::optional<Tensor> uncharged = Tensor::uninitialized(DataType::FLOAT32, 1, kCols);
  uncharged.reset();
  EXPECT_EQ(KeptBuffers::process().kept_bytes(), 0u);
  {
    const TensorMap inputs;
    std::vector<Tensor> answers;
    PredictionMemory prediction(inputs);
    const zyvo::rt::impl::OutputsScope outputs;
    for (size_t k = 0; k <= KeptBuffers::kKeptSmallCount; ++k) {
      answers.push_back(Tensor::uninitialized(DataType::FLOAT32, 1, kCols));
    }
  }
  EXPECT_EQ(KeptBuffers::process().kept_bytes(), KeptBuffers::kKeptSmallCount * kCols * 4);
  KeptBuffers::process().release_all();
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before);
}

// While a prediction waits for the budget, a freed answer is given back, which wakes it, instead
// of being kept, which would leave it waiting until the answer idles or its wait ends.
TEST_F(KeptBuffersTest, AnAnswerFreedWhileAPredictionWaitsGoesBackToTheBudget) {
  const uint64_t answer_bytes = uint64_t{kCols} * sizeof(float);
  const BudgetLimit limit(MemoryBudget::process().in_use() + 4 * answer_bytes);
  std::optional<Tensor> answer;
  {
    const TensorMap inputs;
    PredictionMemory prediction(inputs);
    const zyvo::rt::impl::OutputsScope outputs;
    answer = Tensor::uninitialized(DataType::FLOAT32, 1, kCols);
  }
  zyvo::rt::impl::BudgetHold rest;
  rest.hold_now(3 * answer_bytes);  // the budget is full
  bool took = false;
  std::thread waiting([&] {
    const int claimant = 0;
    try {
      MemoryBudget::process().take(answer_bytes, &claimant);
      took = true;
      MemoryBudget::process().give_back(answer_bytes);
    } catch (const std::exception&) {
    }
    MemoryBudget::process().leave(&claimant);
  });
  while (MemoryBudget::process().waiting() == 0) std::this_thread::yield();
  answer.reset();
  EXPECT_EQ(KeptBuffers::process().kept_bytes(), 0u);
  waiting.join();
  EXPECT_TRUE(took);
}

// A block's buffer that the blocks after it do not take (they write into the answer) waits among
// the kept buffers for the next prediction's first block, which makes nothing afresh.
TEST_F(KeptBuffersTest, AFirstBlocksBufferServesTheNextPredictionsFirstBlock) {
  const uint64_t budget_before = MemoryBudget::process().in_use();
  const uint64_t made_before = buffers_allocated();
  const void* first = nullptr;
  for (int request = 0; request < 3; ++request) {
    const TensorMap inputs;
    PredictionMemory prediction(inputs);
    const BlockBuffers buffers;
    BlockBuffers::current()->next_block();
    {
      const BlockMemory memory(uint64_t{64} << 20, BlockRows{0, 4, true, false});
      const Tensor own = Tensor::uninitialized(DataType::FLOAT32, 4, kCols);
      if (request == 0) first = buffer_of(own);
      EXPECT_EQ(buffer_of(own), first) << request;
    }
    BlockBuffers::current()->next_block();  // a later block, which makes nothing
    BlockBuffers::current()->next_block();
    EXPECT_EQ(buffers.kept_bytes(), 0u);
    EXPECT_EQ(KeptBuffers::process().kept_bytes(), 4u * kCols * sizeof(float));
  }
  EXPECT_EQ(buffers_allocated() - made_before, 1u);
  KeptBuffers::process().release_all();
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before);
}

}  // namespace
}  // namespace block_buffers_test
