// Process-wide request metrics (loaded-models gauge; per model name: request counts, time-outs,
// latency and batch-size histograms) and their Prometheus text. Recorded by the inference paths and
// the batchers, read by the "/metrics" route. Every member may be called from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zyvo_server {

class Metrics {
 public:
  // Latency bucket bounds in seconds.
  static constexpr std::array<double, 10> BOUNDS = {0.001, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,  0.5,  1.0,   5.0};

  // The counters of one model name (all versions share it). Counts are per bucket, not
  // cumulative: entry i counts values above bound i-1 and at most bound i, the last entry
  // everything above the last bound.
  struct ModelMetrics {
    static constexpr std::array<int, 7> BSIZE_BOUNDS = {1, 2, 4, 8, 16, 32, 64};

    std::atomic<uint64_t> requests_ok{0};
    std::atomic<uint64_t> requests_error{0};
    std::atomic<uint64_t> timeouts{0};
    std::array<std::atomic<uint64_t>, BOUNDS.size() + 1> latency_buckets{};
    std::atomic<uint64_t> latency_sum_us{0};
    std::array<std::atomic<uint64_t>, BSIZE_BOUNDS.size() + 1> batch_size_buckets{};
    std::atomic<uint64_t> batch_size_sum{0};
  };

  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The process-wide object. It is created on first use and deliberately never destroyed, so that
  // detached request threads still finishing at process exit never record into a dead object.
  static Metrics* instance();

  void set_models_loaded(int n);
  // One finished request: `ok` false for a failed prediction. `seconds` below 0 counts in the
  // first bucket and adds nothing to the sum.
  void record_request(const std::string& model, bool ok, double seconds);
  // One batch flush of `batch_size` requests.
  void record_batch_flush(const std::string& model, int batch_size);
  // One request answered with the inference time-out; touches no other counter.
  void record_timeout(const std::string& model);

  // The whole Prometheus text exposition (format 0.0.4).
  std::string prometheus_text() const;

 private:
  // The record of `model`, created when missing; valid as long as this object.
  ModelMetrics* get_or_create(const std::string& model);

  // Tells this object's records apart from those of an earlier one at the same address in the
  // per-thread cache of get_or_create.
  const uint64_t id_;
  // Guards the map only: shared for lookups and the exposition, exclusive to insert a model.
  // Records are never removed, so a record is used without the lock once found.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<ModelMetrics>> models_;
  // Written once at start-up; atomic so that a late write can never race a scrape.
  std::atomic<int> models_loaded_{0};
};

}  // namespace zyvo_server
