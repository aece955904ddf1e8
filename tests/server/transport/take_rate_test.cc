#include "server/transport/take_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zyvo_server {
namespace take_rate_test {
namespace {

using Clock = TakeRate::Clock;
using Seconds = std::chrono::duration<double>;

constexpr double kWindow = 2.0;  // seconds
constexpr double kFloor = static_cast<double>(kTakeFloorBytesPerSecond);

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(s));
}

// Feeds a watch what a client has taken by each tick, over a clock of the test's own, from the
// start of the wait until `horizon`; the first time (seconds into the wait) at which it finds the
// client below the floor, if any.
std::optional<double> first_cut(const std::function<uint64_t(double)>& taken, double horizon) {
  const Clock::duration window = seconds(kWindow);
  const double tick = Seconds(TakeRate::tick(window)).count();
  TakeRate rate(window);
  const Clock::time_point start{};
  rate.begin(start, taken(0));
  for (int k = 1; k * tick <= horizon + 1e-9; ++k) {
    const double at = k * tick;
    rate.record(start + seconds(at), taken(at));
    if (rate.below_floor()) return at;
  }
  return std::nullopt;
}

// A client that takes `bytes` every `period` seconds, the first step at `first`.
std::function<uint64_t(double)> steps(double bytes, double period, double first = 0) {
  return [=](double at) {
    return at < first ? uint64_t{0}
                      : static_cast<uint64_t>(bytes * (1 + std::floor((at - first) / period)));
  };
}

// A client that takes `rate` bytes a second in small steps.
std::function<uint64_t(double)> steady(double rate) {
  return [=](double at) { return static_cast<uint64_t>(rate * at); };
}

TEST(TakeRateTest, ClientsAtTwiceTheFloorKeepTheirAnswersAndSlowerOnesAreCut) {
  struct Case {
    std::string name;
    std::function<uint64_t(double)> taken;
    // When the watch must find it below the floor (seconds into the wait), or never.
    std::optional<std::pair<double, double>> cut_between;
  };
  const double tick = Seconds(TakeRate::tick(seconds(kWindow))).count();
  const std::vector<Case> cases = {
      {"twice the floor, small steps", steady(2 * kFloor), std::nullopt},
      {"a tenth above the floor, small steps", steady(1.1 * kFloor), std::nullopt},
      // A receiver with a large buffer opens its window in large steps.
      {"twice the floor, a step every window", steps(2 * kFloor * kWindow, kWindow, 0.3),
       std::nullopt},
      {"twice the floor, a step every one and a half windows",
       steps(2 * kFloor * 1.5 * kWindow, 1.5 * kWindow, 0.1), std::nullopt},
      {"twice the floor, a step every two windows",
       steps(2 * kFloor * 2 * kWindow, 2 * kWindow, 0.1), std::nullopt},
      {"nothing taken", steady(0), std::pair{kWindow, kWindow}},
      {"a few bytes at a time (300 B/s)", steady(300), std::pair{kWindow, kWindow + tick}},
      {"half the floor, small steps", steady(0.5 * kFloor), std::pair{kWindow, kWindow + tick}},
      {"nine tenths of the floor, a step every one and a half windows",
       steps(0.9 * kFloor * 1.5 * kWindow, 1.5 * kWindow, 0.1), std::pair{kWindow, 3 * kWindow}},
      // Steps further apart than the window's reach are a reader that seems to stop between them.
      {"twice the floor, a step every three windows",
       steps(2 * kFloor * 3 * kWindow, 3 * kWindow, 0.1),
       std::pair{2 * kWindow, 2 * kWindow + tick}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> cut = first_cut(c.taken, 10 * kWindow);
    if (!c.cut_between) {
      EXPECT_FALSE(cut) << "cut at " << *cut << " s";
      continue;
    }
    ASSERT_TRUE(cut);
    EXPECT_GE(*cut, c.cut_between->first - 1e-9);
    EXPECT_LE(*cut, c.cut_between->second + 1e-9);
  }
}

TEST(TakeRateTest, AClientThatStopsIsCutWithinTwoWindowsOfItsLastStep) {
  // Fast at first (a megabyte a tick), then nothing from `stop` on: the last tick's megabyte counts
  // for the window reaching back to it, never for more than two windows.
  const double tick = Seconds(TakeRate::tick(seconds(kWindow))).count();
  for (const double stop : {1.0, 5.0, 5.1}) {
    SCOPED_TRACE("stops at " + std::to_string(stop) + " s");
    const auto taken = [&](double at) {
      return static_cast<uint64_t>(1e6 * std::floor(std::min(at, stop) / tick));
    };
    const std::optional<double> cut = first_cut(taken, 10 * kWindow);
    ASSERT_TRUE(cut);
    EXPECT_GT(*cut, stop + kWindow);
    EXPECT_LE(*cut, stop + 2 * kWindow + tick + 1e-9);
  }
}

TEST(TakeRateTest, RecordsBeforeAWaitAndCountsThatFallCountForNothing) {
  const Clock::duration window = seconds(kWindow);
  const Clock::time_point start{};
  TakeRate rate(window);
  // A wait that took ten megabytes, then a new wait: what the first took is forgotten.
  rate.begin(start, 0);
  rate.record(start + seconds(1), 10'000'000);
  rate.begin(start + seconds(1), 10'000'000);
  rate.record(start + seconds(1 + kWindow), 10'000'000);
  EXPECT_TRUE(rate.below_floor());
  // A count below an earlier one is no step back, and none forward either.
  TakeRate falling(window);
  falling.begin(start, 1'000'000);
  falling.record(start + seconds(kWindow / 2), 10);
  falling.record(start + seconds(kWindow), 1'000'000 + 1000);
  EXPECT_TRUE(falling.below_floor());
  // Before a window has passed there is no verdict, whatever was taken.
  TakeRate young(window);
  young.begin(start, 0);
  young.record(start + seconds(kWindow / 2), 0);
  EXPECT_FALSE(young.below_floor());
}

TEST(TakeRateTest, AnAnswerTakesItsSizeOverTheFloorAtTheFloor) {
  EXPECT_EQ(TakeRate::at_floor(0), Clock::duration::zero());
  EXPECT_EQ(TakeRate::at_floor(kTakeFloorBytesPerSecond * 39), seconds(39));
  EXPECT_EQ(TakeRate::tick(std::chrono::milliseconds(15000)), std::chrono::milliseconds(1875));
  EXPECT_EQ(TakeRate::tick(std::chrono::milliseconds(40)), std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace take_rate_test
}  // namespace zyvo_server
