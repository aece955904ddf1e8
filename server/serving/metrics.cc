/*
 * Counts finished requests, time-outs and batch flushes per model name and renders them as
 * Prometheus text. Each recording method fetches the model's record through get_or_create and then
 * raises atomic counters in it, so the map's lock matters for finding or inserting a record, not
 * for counting. A histogram value raises one bucket when recorded; prometheus_text does the
 * running addition as it writes. A model shows up in the text from its first recorded event on.
 */
#include "server/serving/metrics.h"

#include <cstddef>
#include <iomanip>
#include <mutex>
#include <sstream>

namespace zyvo_server {
namespace {

// The counters publish no other data, so atomicity is enough and no ordering is needed. A scrape
// may therefore see one counter of a request already raised and another not yet.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Whole microseconds of a latency, truncated. Negative and NaN latencies add nothing and huge ones
// saturate, so the conversion to an unsigned integer is always defined.
uint64_t to_microseconds(double seconds) {
  const double us = seconds * 1e6;
  if (!(us >= 0)) return 0;
  // As a double this literal rounds to 2^64, so every value that passes the test fits in 64 bits.
  if (us >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(us);
}

// Label-value escaping of the text exposition format.
std::string escape_label(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Ids start at 1, which leaves 0 for a thread's cache that holds no record yet.
uint64_t next_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, kRelaxed) + 1;
}

}  // namespace

Metrics::Metrics() : id_(next_id()) {}

Metrics* Metrics::instance() {
  // Never destroyed: see the header.
  static Metrics* const metrics = new Metrics();
  return metrics;
}

void Metrics::set_models_loaded(int n) { models_loaded_.store(n, kRelaxed); }

// Tries the thread's cached record, then a lookup under the shared lock, then an insert under the
// exclusive one.
Metrics::ModelMetrics* Metrics::get_or_create(const std::string& model) {
  // The record this thread used last. Threads that record at once would otherwise all write the
  // lock's reader count, one cache line, for every request; a thread mostly records one model.
  struct LastUsed {
    uint64_t owner = 0;
    std::string model;
    ModelMetrics* record = nullptr;
  };
  // One slot per thread, shared by all Metrics objects: another model or object replaces what it
  // holds.
  thread_local LastUsed last;
  if (last.owner == id_ && last.model == model) return last.record;

  ModelMetrics* found = nullptr;
  {
    std::shared_lock lock(mutex_);
    const auto it = models_.find(model);
    if (it != models_.end()) found = it->second.get();
  }
  if (found == nullptr) {
    std::unique_lock lock(mutex_);
    // Another thread may have inserted the model between the two locks; its record is then found
    // here and its counts are kept.
    auto& record = models_[model];
    if (!record) record = std::make_unique<ModelMetrics>();
    found = record.get();
  }
  last.model = model;  // may throw; the cache is then left as it was
  last.owner = id_;
  last.record = found;
  return found;
}

void Metrics::record_request(const std::string& model, bool ok, double seconds) {
  ModelMetrics* record = get_or_create(model);
  (ok ? record->requests_ok : record->requests_error).fetch_add(1, kRelaxed);
  // Bounds are inclusive: 0.03 s passes 0.025 and stops at entry 4 (0.05), as 0.05 s itself does.
  // The negated test sends NaN past every bound into the last entry.
  size_t bucket = 0;
  while (bucket < BOUNDS.size() && !(seconds <= BOUNDS[bucket])) ++bucket;
  record->latency_buckets[bucket].fetch_add(1, kRelaxed);
  record->latency_sum_us.fetch_add(to_microseconds(seconds), kRelaxed);
}

void Metrics::record_batch_flush(const std::string& model, int batch_size) {
  ModelMetrics* record = get_or_create(model);
  const auto& bounds = ModelMetrics::BSIZE_BOUNDS;
  // A flush of 5 passes 1, 2 and 4 and lands in entry 3 (bound 8).
  size_t bucket = 0;
  while (bucket < bounds.size() && batch_size > bounds[bucket]) ++bucket;
  record->batch_size_buckets[bucket].fetch_add(1, kRelaxed);
  // A negative size would wrap to a huge unsigned number, so sizes below 1 count in the first
  // bucket but stay out of the sum.
  if (batch_size > 0) record->batch_size_sum.fetch_add(static_cast<uint64_t>(batch_size), kRelaxed);
}

void Metrics::record_timeout(const std::string& model) {
  get_or_create(model)->timeouts.fetch_add(1, kRelaxed);
}

std::string Metrics::prometheus_text() const {
  std::ostringstream out;
  // Affects floating-point values only: the bound 0.001 prints as 0.001000000, while counters stay
  // whole numbers.
  out << std::fixed << std::setprecision(9);
  out << "# HELP zyvo_models_loaded Number of models currently loaded\n"
      << "# TYPE zyvo_models_loaded gauge\n"
      << "zyvo_models_loaded " << models_loaded_.load(kRelaxed) << "\n\n";

  // Held to the end, so that every family lists the same models in the same order.
  std::shared_lock lock(mutex_);

  out << "# HELP zyvo_requests_total Total inference requests\n"
      << "# TYPE zyvo_requests_total counter\n";
  for (const auto& [name, record] : models_) {
    const std::string label = escape_label(name);
    out << "zyvo_requests_total{model=\"" << label << "\",status=\"success\"} "
        << record->requests_ok.load(kRelaxed) << "\n"
        << "zyvo_requests_total{model=\"" << label << "\",status=\"error\"} "
        << record->requests_error.load(kRelaxed) << "\n";
  }
  out << "\n";

  out << "# HELP zyvo_inference_timeouts_total Requests that exceeded timeout\n"
      << "# TYPE zyvo_inference_timeouts_total counter\n";
  for (const auto& [name, record] : models_) {
    out << "zyvo_inference_timeouts_total{model=\"" << escape_label(name) << "\"} "
        << record->timeouts.load(kRelaxed) << "\n";
  }
  out << "\n";

  out << "# HELP zyvo_request_duration_seconds Inference request latency\n"
      << "# TYPE zyvo_request_duration_seconds histogram\n";
  for (const auto& [name, record] : models_) {
    const std::string label = escape_label(name);
    // Exposition buckets include all smaller ones: stored counts 2, 0, 3 print as 2, 2, 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < BOUNDS.size(); ++i) {
      cumulative += record->latency_buckets[i].load(kRelaxed);
      out << "zyvo_request_duration_seconds_bucket{model=\"" << label << "\",le=\"" << BOUNDS[i]
          << "\"} " << cumulative << "\n";
    }
    // The +Inf bucket and the count print this same total, so they agree even while requests are
    // being recorded. The sum is loaded separately and may differ by those requests.
    cumulative += record->latency_buckets[BOUNDS.size()].load(kRelaxed);
    out << "zyvo_request_duration_seconds_bucket{model=\"" << label << "\",le=\"+Inf\"} "
        << cumulative << "\n"
        << "zyvo_request_duration_seconds_sum{model=\"" << label << "\"} "
        << static_cast<double>(record->latency_sum_us.load(kRelaxed)) / 1e6 << "\n"
        << "zyvo_request_duration_seconds_count{model=\"" << label << "\"} " << cumulative << "\n";
  }
  out << "\n";

  out << "# HELP zyvo_batch_size Batch size actually dispatched to the model\n"
      << "# TYPE zyvo_batch_size histogram\n";
  for (const auto& [name, record] : models_) {
    const std::string label = escape_label(name);
    const auto& bounds = ModelMetrics::BSIZE_BOUNDS;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
      cumulative += record->batch_size_buckets[i].load(kRelaxed);
      out << "zyvo_batch_size_bucket{model=\"" << label << "\",le=\"" << bounds[i] << "\"} "
          << cumulative << "\n";
    }
    // The count is the number of flushes, the sum their requests: flushes of 5 and 3 give count 2
    // and sum 8.
    cumulative += record->batch_size_buckets[bounds.size()].load(kRelaxed);
    out << "zyvo_batch_size_bucket{model=\"" << label << "\",le=\"+Inf\"} " << cumulative << "\n"
        << "zyvo_batch_size_sum{model=\"" << label << "\"} "
        << record->batch_size_sum.load(kRelaxed) << "\n"
        << "zyvo_batch_size_count{model=\"" << label << "\"} " << cumulative << "\n";
  }
  out << "\n";
  return out.str();
}

}  // namespace zyvo_server
