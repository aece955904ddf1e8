#include "server/transport/take_rate.h"

#include <algorithm>

namespace zyvo_server {

TakeRate::TakeRate(Clock::duration window)
    : window_(std::max<Clock::duration>(window, std::chrono::milliseconds(1))) {}

TakeRate::Clock::duration TakeRate::tick(Clock::duration window) {
  return std::max<Clock::duration>(window / 8, std::chrono::milliseconds(10));
}

TakeRate::Clock::duration TakeRate::at_floor(uint64_t bytes) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) / static_cast<double>(kTakeFloorBytesPerSecond)));
}

void TakeRate::begin(Clock::time_point at, uint64_t taken) {
  samples_.clear();
  samples_.push_back({at, taken});
  began_ = at;
}

void TakeRate::record(Clock::time_point at, uint64_t taken) {
  if (samples_.empty()) {
    begin(at, taken);
    return;
  }
  samples_.push_back({std::max(at, samples_.back().at), std::max(taken, samples_.back().taken)});
  // A sample older than two windows serves a verdict only as the latest one before the window.
  const Clock::time_point reach = samples_.back().at - 2 * window_;
  while (samples_.size() > 1 && samples_[1].at < reach) samples_.pop_front();
}

bool TakeRate::below_floor() const {
  if (samples_.empty()) return false;
  const Sample& last = samples_.back();
  if (last.at - began_ < window_) return false;
  // The latest sample at or before the window's start; there is one, by invariant 2.
  size_t start = 0;
  while (start + 1 < samples_.size() && samples_[start + 1].at <= last.at - window_) ++start;
  // Back to just before the client's last step up to there, within two windows.
  const Clock::time_point reach = last.at - 2 * window_;
  for (size_t k = start; k > 0 && samples_[k - 1].at >= reach; --k) {
    if (samples_[k - 1].taken < samples_[k].taken) {
      start = k - 1;
      break;
    }
  }
  const double taken = static_cast<double>(last.taken - samples_[start].taken);
  const double seconds = std::chrono::duration<double>(last.at - samples_[start].at).count();
  return taken < static_cast<double>(kTakeFloorBytesPerSecond) * seconds;
}

}  // namespace zyvo_server
