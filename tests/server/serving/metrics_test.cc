/*
 * Checks the Prometheus text that a Metrics object writes after known events have been recorded
 * into it. Two tests compare the whole text byte for byte; others pass it through samples(), which
 * turns it into a map from series to value, and look series up with at(), so a missing series
 * throws and fails the test just as a wrong value does. Values stay strings, which pins the
 * printed number format as well as the number. The last two tests use threads: one checks the
 * shared instance, the other recomputes by hand what concurrent recording must add up to.
 */
#include "server/serving/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zyvo_server {
namespace metrics_test {
namespace {

// With no events the gauge still has a sample, since it carries no model label, while the
// per-model families show just their HELP and TYPE lines. A blank line closes each family, the
// last one included.
const char kEmptyText[] =
    "# HELP zyvo_models_loaded Number of models currently loaded\n"
    "# TYPE zyvo_models_loaded gauge\n"
    "zyvo_models_loaded 0\n"
    "\n"
    "# HELP zyvo_requests_total Total inference requests\n"
    "# TYPE zyvo_requests_total counter\n"
    "\n"
    "# HELP zyvo_inference_timeouts_total Requests that exceeded timeout\n"
    "# TYPE zyvo_inference_timeouts_total counter\n"
    "\n"
    "# HELP zyvo_request_duration_seconds Inference request latency\n"
    "# TYPE zyvo_request_duration_seconds histogram\n"
    "\n"
    "# HELP zyvo_batch_size Batch size actually dispatched to the model\n"
    "# TYPE zyvo_batch_size histogram\n"
    "\n";

// Sample lines of an exposition text, series (name and labels) to value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because a label value may hold spaces itself, while the value
    // after it has none. "zyvo_models_loaded 3" becomes the key "zyvo_models_loaded" and the value
    // "3".
    const size_t space = line.rfind(' ');
    // emplace() refuses a key that is already there, so a series written twice fails here instead
    // of being hidden by the later value.
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second)
        << "series written twice: " << line;
  }
  return out;
}

std::string latency_bucket(const std::string& le) {
  return "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"" + le + "\"}";
}

std::string batch_bucket(const std::string& le) {
  return "zyvo_batch_size_bucket{model=\"m\",le=\"" + le + "\"}";
}

TEST(MetricsText, NoEventsGivesOnlyTheFamilyHeaders) {
  Metrics metrics;
  EXPECT_EQ(metrics.prometheus_text(), kEmptyText);
}

TEST(MetricsText, OneModelByteForByte) {
  Metrics metrics;
  metrics.set_models_loaded(3);
  metrics.record_request("m", true, 0.003);
  // The two latencies add up in whole microseconds with the fraction dropped: 3000 + 12345 =
  // 15345, printed as 0.015345000. The failed request counts in the histogram too, so the count is
  // 2, and its first bucket is 0.025.
  metrics.record_request("m", false, 0.0123456789);
  metrics.record_timeout("m");
  // A batch of 3 is above the bounds 1 and 2, so the cumulative buckets turn from 0 to 1 at le="4"
  // and stay there up to +Inf.
  metrics.record_batch_flush("m", 3);
  const std::string want =
      "# HELP zyvo_models_loaded Number of models currently loaded\n"
      "# TYPE zyvo_models_loaded gauge\n"
      "zyvo_models_loaded 3\n"
      "\n"
      "# HELP zyvo_requests_total Total inference requests\n"
      "# TYPE zyvo_requests_total counter\n"
      "zyvo_requests_total{model=\"m\",status=\"success\"} 1\n"
      "zyvo_requests_total{model=\"m\",status=\"error\"} 1\n"
      "\n"
      "# HELP zyvo_inference_timeouts_total Requests that exceeded timeout\n"
      "# TYPE zyvo_inference_timeouts_total counter\n"
      "zyvo_inference_timeouts_total{model=\"m\"} 1\n"
      "\n"
      "# HELP zyvo_request_duration_seconds Inference request latency\n"
      "# TYPE zyvo_request_duration_seconds histogram\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.001000000\"} 0\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.005000000\"} 1\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.010000000\"} 1\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.025000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.050000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.100000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.250000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"0.500000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"1.000000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"5.000000000\"} 2\n"
      "zyvo_request_duration_seconds_bucket{model=\"m\",le=\"+Inf\"} 2\n"
      "zyvo_request_duration_seconds_sum{model=\"m\"} 0.015345000\n"
      "zyvo_request_duration_seconds_count{model=\"m\"} 2\n"
      "\n"
      "# HELP zyvo_batch_size Batch size actually dispatched to the model\n"
      "# TYPE zyvo_batch_size histogram\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"1\"} 0\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"2\"} 0\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"4\"} 1\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"8\"} 1\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"16\"} 1\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"32\"} 1\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"64\"} 1\n"
      "zyvo_batch_size_bucket{model=\"m\",le=\"+Inf\"} 1\n"
      "zyvo_batch_size_sum{model=\"m\"} 3\n"
      "zyvo_batch_size_count{model=\"m\"} 1\n"
      "\n";
  EXPECT_EQ(metrics.prometheus_text(), want);
}

// One request of each latency: the first bucket (cumulative) that counts it, and the sum.
TEST(MetricsText, LatencyBucketEdges) {
  // Bounds are matched as printed, with nine decimals, because they are part of the series key.
  // Index 10 is +Inf.
  const char* les[] = {"0.001000000", "0.005000000", "0.010000000", "0.025000000",
                       "0.050000000", "0.100000000", "0.250000000", "0.500000000",
                       "1.000000000", "5.000000000", "+Inf"};
  struct Case {
    double seconds;
    int first_bucket;  // index into les
    const char* sum;
  };
  // A bound includes its own value: 0.001 is in bucket 0 and 0.0010001 in bucket 1. The bucket is
  // picked from the exact latency while the sum drops what is below a microsecond, so 0.0010001
  // sits in bucket 1 yet adds 0.001000000. A negative latency lands in the first bucket and adds
  // nothing; NaN is counted in +Inf alone and adds nothing.
  const Case cases[] = {
      {0.0, 0, "0.000000000"},   {0.001, 0, "0.001000000"},         {0.0010001, 1, "0.001000000"},
      {0.003, 1, "0.003000000"}, {0.0123456789, 3, "0.012345000"},  {0.25, 6, "0.250000000"},
      {1.0, 8, "1.000000000"},   {5.0, 9, "5.000000000"},           {5.000001, 10, "5.000001000"},
      {-1.0, 0, "0.000000000"},  {std::nan(""), 10, "0.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // A new object for each case keeps every bucket at 0 or 1, so the position of the first 1
    // shows where the latency went.
    Metrics metrics;
    metrics.record_request("m", true, c.seconds);
    const auto got = samples(metrics.prometheus_text());
    for (int i = 0; i < 11; ++i) {
      // Buckets are cumulative: those before first_bucket read 0, that one and all later ones read
      // 1. For 0.25 this means six zeros, then five ones.
      EXPECT_EQ(got.at(latency_bucket(les[i])), i < c.first_bucket ? "0" : "1") << les[i];
    }
    EXPECT_EQ(got.at("zyvo_request_duration_seconds_sum{model=\"m\"}"), c.sum);
    EXPECT_EQ(got.at("zyvo_request_duration_seconds_count{model=\"m\"}"), "1");
  }
}

TEST(MetricsText, BatchSizeBucketEdges) {
  const char* les[] = {"1", "2", "4", "8", "16", "32", "64", "+Inf"};
  struct Case {
    int batch_size;
    int first_bucket;
    const char* sum;
  };
  // A size equal to a bound belongs to that bound, so 4 is in bucket 2 and 5 in bucket 3; 65 is
  // above the last finite bound and reaches +Inf only. Sizes 0 and -5 still count as a flush in
  // the first bucket but leave the sum at 0.
  const Case cases[] = {{1, 0, "1"},   {2, 1, "2"},   {3, 2, "3"}, {4, 2, "4"}, {5, 3, "5"},
                        {64, 6, "64"}, {65, 7, "65"}, {0, 0, "0"}, {-5, 0, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_size);
    Metrics metrics;
    metrics.record_batch_flush("m", c.batch_size);
    const auto got = samples(metrics.prometheus_text());
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(got.at(batch_bucket(les[i])), i < c.first_bucket ? "0" : "1") << les[i];
    }
    EXPECT_EQ(got.at("zyvo_batch_size_sum{model=\"m\"}"), c.sum);
    EXPECT_EQ(got.at("zyvo_batch_size_count{model=\"m\"}"), "1");
  }
}

// Every kind of event creates the model's record, and each one touches only its own family.
TEST(MetricsText, EachEventTouchesOnlyItsCounters) {
  Metrics metrics;
  // Each kind of event gets a model of its own, so a count that leaked into another family shows
  // up as a nonzero value under that model. The "0" expectations also need the series to be
  // present, as at() throws otherwise.
  metrics.record_timeout("t");
  metrics.record_batch_flush("b", 2);
  metrics.record_request("r", false, 0.5);
  const auto got = samples(metrics.prometheus_text());
  EXPECT_EQ(got.at("zyvo_inference_timeouts_total{model=\"t\"}"), "1");
  EXPECT_EQ(got.at("zyvo_requests_total{model=\"t\",status=\"success\"}"), "0");
  EXPECT_EQ(got.at("zyvo_requests_total{model=\"t\",status=\"error\"}"), "0");
  EXPECT_EQ(got.at("zyvo_request_duration_seconds_count{model=\"t\"}"), "0");
  EXPECT_EQ(got.at("zyvo_batch_size_count{model=\"t\"}"), "0");
  EXPECT_EQ(got.at("zyvo_batch_size_count{model=\"b\"}"), "1");
  EXPECT_EQ(got.at("zyvo_requests_total{model=\"b\",status=\"success\"}"), "0");
  EXPECT_EQ(got.at("zyvo_requests_total{model=\"r\",status=\"error\"}"), "1");
  EXPECT_EQ(got.at("zyvo_requests_total{model=\"r\",status=\"success\"}"), "0");
  EXPECT_EQ(got.at("zyvo_inference_timeouts_total{model=\"r\"}"), "0");
  EXPECT_EQ(got.at("zyvo_request_duration_seconds_sum{model=\"r\"}"), "0.500000000");
  EXPECT_EQ(got.at("zyvo_batch_size_count{model=\"r\"}"), "0");
}

// A thread remembers the record it used last. The events of one object must never reach another
// that it records into in turn, nor one made where a destroyed object was.
TEST(MetricsText, EachObjectCountsOnlyItsOwnEvents) {
  const std::string timeouts = "zyvo_inference_timeouts_total{model=\"m\"}";
  Metrics a;
  Metrics b;
  // Switching between the objects within each round makes a remembered record stale again and
  // again. Three rounds give a 3 * 1 = 3 events and b 3 * 2 = 6; an event sent to the wrong object
  // would change both totals.
  for (int i = 0; i < 3; ++i) {
    a.record_timeout("m");
    b.record_timeout("m");
    b.record_timeout("m");
  }
  EXPECT_EQ(samples(a.prometheus_text()).at(timeouts), "3");
  EXPECT_EQ(samples(b.prometheus_text()).at(timeouts), "6");
  for (int round = 0; round < 3; ++round) {
    auto fresh = std::make_unique<Metrics>();  // often at the address of the one before
    fresh->record_timeout("m");
    // The object dies at the end of each round. If a record remembered by address were reused, the
    // second round would not read 1 here.
    EXPECT_EQ(samples(fresh->prometheus_text()).at(timeouts), "1");
  }
}

TEST(MetricsText, ModelLabelIsEscaped) {
  Metrics metrics;
  // The quote, the backslash and the newline must each come out as a two-character escape, while
  // the slash passes through unchanged.
  metrics.record_timeout("a\"b\\c\nd/e");
  const std::string text = metrics.prometheus_text();
  EXPECT_NE(text.find("zyvo_inference_timeouts_total{model=\"a\\\"b\\\\c\\nd/e\"} 1\n"),
            std::string::npos)
      << text;
  // A raw newline inside a label would break one sample into two lines for whoever parses the
  // text.
  EXPECT_EQ(text.find("c\nd"), std::string::npos);
}

// The models come in one order, the same in all four families of one text.
TEST(MetricsText, FamiliesListModelsInOneOrder) {
  Metrics metrics;
  for (int i = 0; i < 20; ++i) metrics.record_timeout("model" + std::to_string(i));
  std::istringstream lines(metrics.prometheus_text());
  std::map<std::string, std::vector<std::string>> order;  // family to models in text order
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The gauge line has no brace, so find() gives npos and the whole line becomes the key. That
    // key is not among the families compared below.
    const std::string family = line.substr(0, line.find('{'));
    // 7 is the length of model=" including the quote, so begin is the first character of the name.
    const size_t begin = line.find("model=\"") + 7;
    const std::string model = line.substr(begin, line.find('"', begin) - begin);
    auto& models = order[family];
    // A histogram writes several bucket lines in a row for one model, and these collapse into one
    // entry. A model that came back later, after another one, would be added again and make the
    // lists differ.
    if (models.empty() || models.back() != model) models.push_back(model);
  }
  // Checked before the comparisons, because operator[] makes an empty list for a family that is
  // absent, and two empty lists would compare equal.
  ASSERT_EQ(order["zyvo_inference_timeouts_total"].size(), 20u);
  const auto& reference = order["zyvo_inference_timeouts_total"];
  for (const char* family :
       {"zyvo_requests_total", "zyvo_request_duration_seconds_bucket",
        "zyvo_request_duration_seconds_sum", "zyvo_request_duration_seconds_count",
        "zyvo_batch_size_bucket", "zyvo_batch_size_sum", "zyvo_batch_size_count"}) {
    EXPECT_EQ(order[family], reference) << family;
  }
}

TEST(MetricsInstance, OneObjectForEveryThread) {
  Metrics* first = Metrics::instance();
  ASSERT_NE(first, nullptr);
  std::vector<Metrics*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is already at full size, so the writes
  // need no lock; the joins come before the elements are read.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&seen, t] { seen[t] = Metrics::instance(); });
  for (auto& thread : threads) thread.join();
  for (Metrics* m : seen) EXPECT_EQ(m, first);
}

// Many threads record the first and later events of the same models while another scrapes: no
// event is lost, and one record per model exists. Run under ThreadSanitizer as well.
TEST(MetricsConcurrency, CountsAreExactUnderConcurrentRecording) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  constexpr int kModels = 5;
  Metrics metrics;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      const std::string text = metrics.prometheus_text();
      EXPECT_EQ(text.rfind("# HELP zyvo_models_loaded", 0), 0u);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The offset t makes threads start on different models, yet with 8 threads and 5 models
        // some share a start: threads 0 and 5 both begin with m0. Creation of a record and updates
        // to it are thus both contended.
        const std::string model = "m" + std::to_string((i + t) % kModels);
        // 0.002 lies between the first two bounds, so the checks below can expect 0 under le 0.001
        // and every request under le 0.005.
        metrics.record_request(model, i % 3 != 0, 0.002);  // 1 error in 3
        if (i % 4 == 0) metrics.record_timeout(model);
        metrics.record_batch_flush(model, 1 + i % 8);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Set only after the recorders have been joined, so scraping can overlap the whole recording.
  // The scraper loops until it sees this, so joining it any earlier would hang.
  done = true;
  scraper.join();

  // Each model receives every kModels-th round of every thread: per thread, kRounds / kModels
  // rounds, with i running over one residue class modulo kModels.
  const auto got = samples(metrics.prometheus_text());
  uint64_t all_ok = 0, all_error = 0, all_flushes = 0;
  for (int m = 0; m < kModels; ++m) {
    // The brace is left open on purpose: each lookup adds either the closing brace or further
    // labels.
    const std::string label = "{model=\"m" + std::to_string(m) + "\"";
    uint64_t ok = 0, error = 0, timeouts = 0, flushes = 0, sizes = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) {
        // Replays the recorders' own rule instead of using a formula. For t = 7 and m = 1 the
        // rounds with i % 5 == 4 remain, as (4 + 7) % 5 = 1.
        if ((i + t) % kModels != m) continue;
        (i % 3 != 0 ? ok : error) += 1;
        if (i % 4 == 0) ++timeouts;
        ++flushes;
        sizes += 1 + i % 8;
      }
    }
    EXPECT_EQ(got.at("zyvo_requests_total" + label + ",status=\"success\"}"), std::to_string(ok));
    EXPECT_EQ(got.at("zyvo_requests_total" + label + ",status=\"error\"}"), std::to_string(error));
    EXPECT_EQ(got.at("zyvo_inference_timeouts_total" + label + "}"), std::to_string(timeouts));
    EXPECT_EQ(got.at("zyvo_request_duration_seconds_count" + label + "}"),
              std::to_string(ok + error));
    EXPECT_EQ(got.at("zyvo_request_duration_seconds_bucket" + label + ",le=\"0.001000000\"}"), "0");
    EXPECT_EQ(got.at("zyvo_request_duration_seconds_bucket" + label + ",le=\"0.005000000\"}"),
              std::to_string(ok + error));
    EXPECT_EQ(got.at("zyvo_batch_size_count" + label + "}"), std::to_string(flushes));
    EXPECT_EQ(got.at("zyvo_batch_size_sum" + label + "}"), std::to_string(sizes));
    all_ok += ok;
    all_error += error;
    all_flushes += flushes;
  }
  // Guards the replay itself: the five models together must cover all 8 * 4000 = 32000 rounds, or
  // the expectations above would have skipped some.
  EXPECT_EQ(all_ok + all_error, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(all_flushes, uint64_t{kThreads} * kRounds);
  // 5 models, each listed once in the timeout family.
  size_t timeout_lines = 0;
  for (const auto& [series, value] : got) {
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    if (series.rfind("zyvo_inference_timeouts_total", 0) == 0) ++timeout_lines;
  }
  EXPECT_EQ(timeout_lines, size_t{kModels});
}

}  // namespace
}  // namespace metrics_test
}  // namespace zyvo_server
