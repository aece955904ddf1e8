// The serving metrics as a test reads them: the value of one series of the process-wide
// Prometheus text. The metrics are process-wide, so each test counts under a model label of its
// own.
#pragma once

#include <sstream>
#include <string>

#include "server/serving/metrics.h"

namespace zyvo_server::batch_metrics {

// The value of `series` (a name with its labels, "zyvo_batch_size_count{model=\"m\"}"), or ""
// when the text has no such series.
inline std::string metric(const std::string& series) {
  std::istringstream lines(Metrics::instance()->prometheus_text());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

// How many flushes the batchers of `model` have made: merged batches and requests predicted
// alone, one each.
inline std::string flushes(const std::string& model) {
  return metric("zyvo_batch_size_count{model=\"" + model + "\"}");
}

}  // namespace zyvo_server::batch_metrics
