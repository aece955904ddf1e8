#include "runtime/core/working_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/thread_scratch.h"
#include "support/budget_limit.h"
#include "support/status_matchers.h"

namespace working_memory_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::impl::BlockDeferred;
using zyvo::rt::impl::BlockMemory;
using zyvo::rt::impl::BlockPastBudget;
using zyvo::rt::impl::BlockRows;
using zyvo::rt::impl::brought_bytes;
using zyvo::rt::impl::brought_bytes_of_rows;
using zyvo::rt::impl::BudgetHold;
using zyvo::rt::impl::current_prediction_memory;
using zyvo::rt::impl::kAllowanceFloor;
using zyvo::rt::impl::kChargedBytes;
using zyvo::rt::impl::MemoryBudget;
using zyvo::rt::impl::PredictionMemory;
using zyvo::rt::impl::StatusError;
using zyvo::rt::testing::BudgetLimit;

struct LargeScratchTag;

TensorMap floats_of(int rows, int cols) {
  TensorMap inputs;
  inputs["x"] = Tensor::dense(DataType::FLOAT32, rows, cols);
  return inputs;
}

// Runs fn, which must throw a StatusError, and returns its code and message.
template <typename Fn>
std::pair<ErrorCode, std::string> failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const StatusError& e) {
    return {e.code(), e.what()};
  }
  ADD_FAILURE() << "no StatusError";
  return {ErrorCode::RUNTIME_ERROR, ""};
}

// The most threads seen waiting for the process budget while `call` runs on this thread: a call
// that joins the waiters shows as one more than were waiting before it. Sampled every millisecond
// by a watcher, so a wait of the budget's length is always seen.
int most_waiting_during(const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::atomic<int> most{MemoryBudget::process().waiting()};
  std::thread watcher([&] {
    while (!done.load()) {
      most = std::max(most.load(), MemoryBudget::process().waiting());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  call();
  done = true;
  watcher.join();
  return most.load();
}

TEST(WorkingMemoryTest, WhatARequestBroughtCountsElementsAndStringBytes) {
  TensorMap inputs = floats_of(10, 3);
  inputs["d"] = Tensor::dense(DataType::FLOAT64, 4, 2);
  inputs["s"] = Tensor::from_strings(1, 2, {"abc", std::string(100, 'x')});
  EXPECT_EQ(brought_bytes(inputs), 10u * 3 * 4 + 4u * 2 * 8 + 2 * sizeof(std::string) + 103);
}

// Rows [start, end) of each input bring their share: a cut of the rows into blocks adds up to the
// whole, whatever the inputs hold.
TEST(WorkingMemoryTest, TheRowsOfABlockBringTheirShareOfTheRequest) {
  TensorMap inputs = floats_of(10, 3);
  inputs["d"] = Tensor::dense(DataType::FLOAT64, 10, 2);
  std::vector<std::string> texts;
  for (int k = 0; k < 20; ++k) texts.push_back(std::string(static_cast<size_t>(k * 7), 'x'));
  inputs["s"] = Tensor::from_strings(10, 2, std::move(texts));
  for (const int cut : {1, 3, 4, 10}) {
    uint64_t total = 0;
    for (int start = 0; start < 10; start += cut) {
      total += brought_bytes_of_rows(inputs, start, std::min(start + cut, 10));
    }
    EXPECT_EQ(total, brought_bytes(inputs)) << "blocks of " << cut;
  }
  EXPECT_EQ(brought_bytes_of_rows(inputs, 2, 3), 3u * 4 + 2u * 8 + 2 * sizeof(std::string) + 63);
}

TEST(WorkingMemoryTest, BuffersAreChargedWhileTheyLiveAndSmallOnesNotAtAll) {
  const uint64_t budget_before = MemoryBudget::process().in_use();
  PredictionMemory memory(floats_of(1, 1));
  const uint64_t large = kChargedBytes;
  {
    Tensor small = Tensor::dense(DataType::FLOAT32, 1, static_cast<int>(large / 4 - 1));
    EXPECT_EQ(memory.account().in_use(), 0u);
    Tensor a = Tensor::uninitialized(DataType::FLOAT32, 1, static_cast<int>(large / 4));
    Tensor b(a);  // a copy is charged as well
    Tensor c = Tensor::from_floats(2, static_cast<int>(large / 4), std::vector<float>(large / 2));
    EXPECT_EQ(memory.account().in_use(), 4 * large);
    EXPECT_EQ(MemoryBudget::process().in_use(), budget_before + 4 * large);
    Tensor moved = std::move(c);
    EXPECT_EQ(memory.account().in_use(), 4 * large);
    {
      auto scratch = zyvo::rt::impl::thread_scratch<double, LargeScratchTag>(
          zyvo::rt::impl::kKeptScratchBytes / sizeof(double) + 1);
      EXPECT_EQ(memory.account().in_use(), 4 * large + zyvo::rt::impl::kKeptScratchBytes + 8);
    }
    const int words = static_cast<int>(large / sizeof(std::string));
    Tensor strings = Tensor::from_strings(words, 1, std::vector<std::string>(words, "word"));
    EXPECT_GT(memory.account().in_use(), 5 * large);
  }
  EXPECT_EQ(memory.account().in_use(), 0u);
  EXPECT_EQ(memory.account().peak(), 4 * large + zyvo::rt::impl::kKeptScratchBytes + 8);
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before);
}

TEST(WorkingMemoryTest, APredictionPastItsAllowanceFailsBeforeTheMemoryIsTaken) {
  PredictionMemory memory(floats_of(1000, 1));  // 4,000 bytes: 32 x 4,000 + 256 MiB
  const uint64_t allowance = 32 * 4000 + kAllowanceFloor;
  EXPECT_EQ(memory.account().limit(), allowance);
  Tensor held = Tensor::dense(DataType::FLOAT32, 1024, 1024);
  const auto [code, message] = failure_of([] { Tensor::dense(DataType::FLOAT32, 65536, 1024); });
  EXPECT_EQ(code, ErrorCode::REQUEST_TOO_LARGE);
  EXPECT_EQ(message,
            "zyvo: the prediction needs more than its working-memory allowance of 268563456 "
            "bytes (32 x the 4000 bytes its request brought + 268435456, besides its outputs and "
            "its blocks)");
  EXPECT_EQ(memory.account().in_use(), uint64_t{4} << 20);
  // Up to the allowance exactly is fine.
  Tensor rest =
      Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(allowance - (uint64_t{4} << 20)));
  EXPECT_EQ(memory.account().in_use(), allowance);
}

// A block's charges are held to its own limit, whatever the prediction holds elsewhere: past it,
// the refusal names the block's rows. What the outputs hold has no limit of its own: the request
// asked for them. The prediction's total counts every part.
TEST(WorkingMemoryTest, ABlockIsHeldToItsLimitAndTheOutputsToNone) {
  PredictionMemory memory(floats_of(1, 1));
  const uint64_t mib = uint64_t{1} << 20;
  Tensor output;
  {
    const zyvo::rt::impl::OutputsScope as_outputs;
    // Past the prediction's own allowance (32 x 4 bytes + 256 MiB): outputs are not held to it.
    output = Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(300 * mib));
  }
  struct Case {
    BlockRows rows;
    const char* refusal;
  } cases[] = {
      {{7, 1, true, false},
       "zyvo: the working memory of row 7: at least 5242880 bytes, more than the block "
       "budget of 4194304 bytes"},
      {{100, 50, true, false},
       "zyvo: the working memory of rows 100 to 149: at least 5242880 bytes, more than the "
       "block budget of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    const BlockMemory block(4 * mib, c.rows);
    Tensor held = Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(3 * mib));
    try {
      Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(2 * mib));
      ADD_FAILURE() << "no refusal";
    } catch (const BlockPastBudget& e) {
      EXPECT_EQ(e.code(), ErrorCode::REQUEST_TOO_LARGE);
      EXPECT_EQ(e.rows(), c.rows.rows);
      EXPECT_STREQ(e.what(), c.refusal);
    }
    EXPECT_EQ(block.peak(), 3 * mib);
  }
  EXPECT_EQ(memory.account().total_peak(), 303 * mib);
}

// The need a block's charge is judged by against the whole budget counts what the request brought,
// the prediction's and its outputs' charges and the block's own, never another block's in flight:
// the verdict is the same however many blocks run at once. Short of the budget only because of
// the others, a block that defers gives way at once; one that does not waits, then is refused as
// the budget's load.
TEST(WorkingMemoryTest, ABlocksNeedIsItsOwnAndAPoolsBlockGivesWay) {
  const uint64_t mib = uint64_t{1} << 20;
  const uint64_t limit = MemoryBudget::process().in_use() + 6 * mib;
  const BudgetLimit budget(limit);
  PredictionMemory memory(floats_of(1, 1));
  Tensor output;
  {
    const zyvo::rt::impl::OutputsScope as_outputs;
    output = Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(2 * mib));
  }
  std::optional<BlockMemory> other(std::in_place, 64 * mib, BlockRows{0, 10, true, true});
  Tensor others = Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(3 * mib));
  other.reset();  // its value stays charged, as a block's outputs do until they are joined
  for (const bool defers : {true, false}) {
    SCOPED_TRACE(defers ? "defers" : "waits");
    const BlockMemory block(64 * mib, BlockRows{10, 10, true, defers});
    const int most_waiting = most_waiting_during([&] {
      try {
        // 2 + 3 MiB held: 2 MiB more pass the budget, but the request's own need (the outputs
        // and this block's 2 MiB) does not.
        Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(2 * mib));
        ADD_FAILURE() << "taken";
      } catch (const BlockDeferred&) {
        EXPECT_TRUE(defers);
      } catch (const StatusError& e) {
        EXPECT_FALSE(defers);
        EXPECT_EQ(e.code(), ErrorCode::UNAVAILABLE) << e.what();
      }
    });
    // A deferring block gives way without waiting; the other waits for the budget first.
    if (defers) {
      EXPECT_EQ(most_waiting, 0);
    } else {
      EXPECT_GE(most_waiting, 1);
    }
    // Its own need past the whole budget is the request's, wherever the block runs (the request
    // brought 4 bytes).
    const auto [code, message] =
        failure_of([] { Tensor::uninitialized(DataType::UINT8, 1, static_cast<int>(5 * mib)); });
    EXPECT_EQ(code, ErrorCode::REQUEST_TOO_LARGE);
    EXPECT_EQ(message, "zyvo: the request needs at least " + std::to_string(7 * mib + 4) +
                           " bytes of working memory, more than the server's whole "
                           "working-memory budget of " +
                           std::to_string(limit) + " bytes");
  }
}

TEST(WorkingMemoryTest, AnOutputThatOutlivesItsPredictionStaysChargedToTheBudgetUntilFreed) {
  const uint64_t budget_before = MemoryBudget::process().in_use();
  Tensor output;
  {
    PredictionMemory memory(floats_of(1, 1));
    output = Tensor::dense(DataType::FLOAT64, 100, 1000);
  }
  EXPECT_EQ(current_prediction_memory(), nullptr);
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before + 800000);
  output = Tensor();
  EXPECT_EQ(MemoryBudget::process().in_use(), budget_before);
}

TEST(WorkingMemoryTest, TheBudgetRefusesWhatThePredictionsInFlightCannotTogetherHold) {
  const BudgetLimit limit(MemoryBudget::process().in_use() + (uint64_t{3} << 20));
  PredictionMemory first(floats_of(1, 1));
  PredictionMemory second(floats_of(1, 1));
  Tensor a;
  {
    const zyvo::rt::impl::WorkingMemoryScope as_first(&first);
    a = Tensor::dense(DataType::FLOAT32, 512, 1024);  // 2 MiB, held by the first
  }
  const auto [code, message] = failure_of([] { Tensor::dense(DataType::FLOAT32, 512, 1024); });
  EXPECT_EQ(code, ErrorCode::UNAVAILABLE);
  EXPECT_EQ(message.rfind("zyvo: the server's working-memory budget of ", 0), 0u) << message;
  EXPECT_NE(message.find(" bytes is in use by the requests in flight"), std::string::npos);
  a = Tensor();
  Tensor b = Tensor::dense(DataType::FLOAT32, 512, 1024);
}

// A need larger than the whole budget can never be met by waiting: refused at once as the
// request's own, naming the budget, whether it is what the request brings, what its prediction
// charges on top (also when the budget has room for the bytes, what a small request brought not
// being taken from it, and with what its caller holds for it beside its inputs), or an answer's
// hold.
TEST(WorkingMemoryTest, ANeedPastTheWholeBudgetIsTheRequestsOwn) {
  const uint64_t limit = MemoryBudget::process().in_use() + (uint64_t{3} << 20);
  const BudgetLimit budget(limit);
  const std::string named =
      "more than the server's whole working-memory budget of " + std::to_string(limit) + " bytes";
  struct Case {
    const char* name;
    std::function<void()> ask;
    uint64_t need;  // what the message says the request needs at least
  };
  const Case cases[] = {
      {"what the request brings", [] { PredictionMemory big(floats_of(1024, 1024)); },
       uint64_t{4} << 20},
      {"what its prediction charges",
       [] {
         PredictionMemory memory(floats_of(1, 1));
         Tensor a = Tensor::dense(DataType::FLOAT32, 512, 1024);  // 2 MiB
         Tensor b = Tensor::dense(DataType::FLOAT32, 512, 1024);
       },
       (uint64_t{4} << 20) + 4},
      {"what its prediction charges, with room for it beside what the request brought",
       [] {
         PredictionMemory memory(floats_of(15000, 1));  // 60,000 bytes, not taken
         Tensor a = Tensor::uninitialized(DataType::UINT8, 1, (3 << 20) - 100);
       },
       (uint64_t{3} << 20) - 100 + 60000},
      {"what its prediction charges beside what its caller holds for it",
       [] {
         // The inputs and the message they were read from, held by the caller.
         const TensorMap inputs = floats_of(512, 1024);
         BudgetHold held_inputs(uint64_t{1} << 19);
         held_inputs.hold_now(brought_bytes(inputs));
         BudgetHold message;
         message.hold_now(uint64_t{1} << 19);
         const zyvo::rt::impl::CallerHoldsScope holds(true, uint64_t{1} << 19);
         PredictionMemory memory(inputs);
         Tensor a = Tensor::dense(DataType::FLOAT32, 192, 1024);  // 768 KiB
       },
       (uint64_t{13} << 18)},
      {"what a merged prediction's inputs bring beside its requests' holds",
       [] {
         BudgetHold requests;
         requests.hold_now(uint64_t{2} << 20);
         const zyvo::rt::impl::CallerHoldsScope holds(false, uint64_t{2} << 20);
         PredictionMemory merged(floats_of(384, 1024));  // 1.5 MiB
       },
       uint64_t{7} << 19},
      {"an answer's hold",
       [] {
         BudgetHold hold;
         hold.hold(uint64_t{2} << 20);
         hold.hold(uint64_t{4} << 20);
       },
       uint64_t{4} << 20},
      {"an answer's hold beside its outputs",
       [] {
         Tensor output;
         {
           PredictionMemory memory(floats_of(1, 1));
           output = Tensor::dense(DataType::FLOAT32, 512, 1024);  // 2 MiB, charged until freed
         }
         BudgetHold hold(uint64_t{2} << 20);
         hold.hold(uint64_t{2} << 20);
       },
       uint64_t{4} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<ErrorCode, std::string> failure;
    // Refused at once: no wait could help.
    EXPECT_EQ(most_waiting_during([&] { failure = failure_of(c.ask); }), 0);
    const auto& [code, message] = failure;
    EXPECT_EQ(code, ErrorCode::REQUEST_TOO_LARGE);
    EXPECT_EQ(message, "zyvo: the request needs at least " + std::to_string(c.need) +
                           " bytes of working memory, " + named);
    EXPECT_EQ(MemoryBudget::process().waiting(), 0);
  }
}

TEST(WorkingMemoryTest, TheFirstPredictionShortOfTheBudgetWaitsWhileTheOthersAreRefused) {
  const BudgetLimit limit(MemoryBudget::process().in_use() + (uint64_t{3} << 20));
  std::optional<PredictionMemory> holder(std::in_place, floats_of(1, 1));
  Tensor held = Tensor::dense(DataType::FLOAT32, 384, 1024);  // 1.5 MiB
  holder.reset();
  // A prediction short of the budget waits for what the holder gives back.
  std::thread waiter([] {
    PredictionMemory memory(floats_of(1, 1));
    EXPECT_NO_THROW(Tensor::dense(DataType::FLOAT32, 512, 1024));
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (MemoryBudget::process().waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(MemoryBudget::process().waiting(), 1);
  // Meanwhile another one, short as well, is refused at once.
  {
    PredictionMemory other(floats_of(1, 1));
    ErrorCode code = ErrorCode::RUNTIME_ERROR;
    // It never joins the waiter.
    EXPECT_EQ(most_waiting_during([&] {
                code = failure_of([] { Tensor::dense(DataType::FLOAT32, 512, 1024); }).first;
              }),
              1);
    EXPECT_EQ(code, ErrorCode::UNAVAILABLE);
  }
  held = Tensor();
  waiter.join();
  // The waiter's prediction has ended: the next one short of the budget may wait in its turn.
  holder.emplace(floats_of(1, 1));
  held = Tensor::dense(DataType::FLOAT32, 384, 1024);
  holder.reset();
  PredictionMemory next(floats_of(1, 1));
  std::thread freer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (MemoryBudget::process().waiting() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    held = Tensor();
  });
  EXPECT_NO_THROW(Tensor::dense(DataType::FLOAT32, 512, 1024));
  freer.join();
}

TEST(WorkingMemoryTest, AHoldTakesAndGivesBackWhatItsSizeNeeds) {
  const uint64_t before = MemoryBudget::process().in_use();
  const BudgetLimit limit(before + (uint64_t{3} << 20));
  {
    BudgetHold hold;
    hold.hold(uint64_t{2} << 20);
    EXPECT_EQ(MemoryBudget::process().in_use(), before + (uint64_t{2} << 20));
    BudgetHold other;
    EXPECT_EQ(failure_of([&] { other.hold(uint64_t{2} << 20); }).first, ErrorCode::UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { hold.hold(uint64_t{4} << 20); }).first,
              ErrorCode::REQUEST_TOO_LARGE);     // more than the whole budget
    EXPECT_EQ(hold.bytes(), uint64_t{2} << 20);  // a refusal keeps what it held
    hold.hold(uint64_t{1} << 20);
    EXPECT_EQ(MemoryBudget::process().in_use(), before + (uint64_t{1} << 20));
    BudgetHold moved = std::move(hold);
    EXPECT_EQ(moved.bytes(), uint64_t{1} << 20);
  }
  EXPECT_EQ(MemoryBudget::process().in_use(), before);
}

// An answer whose prediction is done, short of the budget because a prediction that came after
// it holds the memory, waits for it as the first short prediction does; a prediction short
// meanwhile is refused and lets go of what it held, so the answer is written.
TEST(WorkingMemoryTest, AnAnswersHoldShortOfTheBudgetWaitsAndThePredictionIsRefused) {
  const uint64_t before = MemoryBudget::process().in_use();
  const BudgetLimit limit(before + (uint64_t{3} << 20));
  std::optional<PredictionMemory> later(std::in_place, floats_of(1, 1));
  std::optional<Tensor> held;
  {
    const zyvo::rt::impl::WorkingMemoryScope as_later(&*later);
    held.emplace(Tensor::dense(DataType::FLOAT32, 384, 1024));  // 1.5 MiB
  }
  std::thread answer([] {
    BudgetHold hold;
    hold.hold(uint64_t{1} << 20);  // fits beside the 1.5 MiB
    EXPECT_NO_THROW(hold.hold(uint64_t{3} << 20));
    EXPECT_EQ(hold.bytes(), uint64_t{3} << 20);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (MemoryBudget::process().waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(MemoryBudget::process().waiting(), 1);
  {
    const zyvo::rt::impl::WorkingMemoryScope as_later(&*later);
    EXPECT_EQ(failure_of([] { Tensor::dense(DataType::FLOAT32, 256, 1024); }).first,
              ErrorCode::UNAVAILABLE);
  }
  // The refused prediction unwinds.
  held.reset();
  later.reset();
  answer.join();
  EXPECT_EQ(MemoryBudget::process().in_use(), before);
  EXPECT_EQ(MemoryBudget::process().waiting(), 0);
}

// Runs `take` on a thread of its own while watching the budget's waiters: whether the call was
// ever among them (a take that waits is counted there until it gives up).
template <typename Fn>
bool ever_waited(Fn&& take) {
  std::atomic<bool> done{false};
  bool waited = false;
  std::thread taker([&] {
    take();
    done = true;
  });
  while (!done) waited = waited || MemoryBudget::process().waiting() > 0;
  taker.join();
  return waited;
}

// A hold taken for a request being read never waits: short of the budget it is refused at once
// (keeping what it held), past the whole budget it is the request's own, and it gives back what
// it no longer needs.
TEST(WorkingMemoryTest, AHoldTakenNowNeverWaits) {
  const uint64_t before = MemoryBudget::process().in_use();
  const BudgetLimit limit(before + (uint64_t{3} << 20));
  BudgetHold other;
  other.hold_now(uint64_t{2} << 20);
  BudgetHold hold;
  hold.hold_now(uint64_t{1} << 19);
  struct Case {
    const char* name;
    uint64_t bytes;
    ErrorCode code;
  };
  const Case cases[] = {{"short of the budget", uint64_t{3} << 19, ErrorCode::UNAVAILABLE},
                        {"past the whole budget", uint64_t{4} << 20, ErrorCode::REQUEST_TOO_LARGE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorCode code{};
    EXPECT_FALSE(ever_waited([&] { code = failure_of([&] { hold.hold_now(c.bytes); }).first; }));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(hold.bytes(), uint64_t{1} << 19);
  }
  hold.hold_now(0);
  EXPECT_EQ(MemoryBudget::process().in_use(), before + (uint64_t{2} << 20));
}

// A prediction whose caller holds what its request brought (CallerHoldsScope) does not take those
// bytes again, and still counts them: in its allowance and in its need against the whole budget.
TEST(WorkingMemoryTest, ARequestsBytesHeldByItsCallerAreNotTakenTwice) {
  const uint64_t before = MemoryBudget::process().in_use();
  const uint64_t limit = before + (uint64_t{3} << 20);
  const BudgetLimit budget(limit);
  const TensorMap inputs = floats_of(512, 1024);  // brings 2 MiB
  BudgetHold caller;
  caller.hold_now(brought_bytes(inputs));
  const zyvo::rt::impl::CallerHoldsScope held(true, 0);
  PredictionMemory memory(inputs);
  EXPECT_EQ(MemoryBudget::process().in_use(), before + (uint64_t{2} << 20));
  EXPECT_EQ(memory.account().limit(), zyvo::rt::impl::allowance_for(brought_bytes(inputs)));
  // 2 MiB more beside the 2 MiB it brought pass the whole budget: its own need, at once.
  const auto [code, message] =
      failure_of([] { Tensor big = Tensor::dense(DataType::FLOAT32, 512, 1024); });
  EXPECT_EQ(code, ErrorCode::REQUEST_TOO_LARGE);
  EXPECT_EQ(message, "zyvo: the request needs at least " + std::to_string(uint64_t{4} << 20) +
                         " bytes of working memory, more than the server's whole working-memory "
                         "budget of " +
                         std::to_string(limit) + " bytes");
  // 512 KiB fit beside them.
  Tensor small = Tensor::dense(DataType::FLOAT32, 128, 1024);
  EXPECT_EQ(MemoryBudget::process().in_use(), before + (uint64_t{5} << 19));
}

TEST(WorkingMemoryTest, TheCodeSurvivesTheWayOutAsAStatus) {
  try {
    throw StatusError(ErrorCode::REQUEST_TOO_LARGE, "too large");
  } catch (...) {
    EXPECT_THAT(zyvo::rt::impl::status_from_current_exception("ctx: "),
                zyvo::rt::testing::StatusIs(ErrorCode::REQUEST_TOO_LARGE, "ctx: too large"));
  }
}

}  // namespace
}  // namespace working_memory_test
