// Model files of one local outlier factor (input "x", output "score", 20 neighbours) over
// reference rows of random values, with or without a case of many rows, for the load-work tests
// and the load benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"

namespace zyvo::rt::testing {

// `samples` x `features` reference rows under `metric`, with "p" in its parameters unless p is
// 0; in double precision, or single with `doubles` false. With `raw_bytes`, the rows are that
// many bytes of raw single-precision data instead ('a' bytes), however many the shape asks for.
// The values are multiplied by `scale` (2^-1060 makes doubles denormal).
inline std::string lof_model_file(int samples, int features, const std::string& metric, double p,
                                  bool doubles = true, size_t raw_bytes = 0, double scale = 1.0) {
  zyvo::ZYVOModel model;
  auto* in = model.add_inputs();
  in->set_name("x");
  in->mutable_type()->set_dtype(zyvo::FLOAT32);
  in->mutable_type()->add_shape(-1);
  in->mutable_type()->add_shape(features);
  model.add_outputs()->set_name("score");
  auto* node = model.add_nodes();
  node->set_name("lof");
  node->add_inputs()->mutable_name()->set_value("x");
  node->add_outputs()->set_name("score");
  auto* lof = node->mutable_anomaly_detection()->mutable_local_outlier_factor();
  lof->set_n_neighbors(20);
  lof->set_metric(metric);
  if (p != 0) (*lof->mutable_metric_params())["p"] = std::to_string(p);
  auto* tensor = lof->mutable_reference_samples()->mutable_tensor();
  tensor->mutable_type()->add_shape(samples);
  tensor->mutable_type()->add_shape(features);
  tensor->mutable_type()->set_dtype(doubles && raw_bytes == 0 ? zyvo::FLOAT64 : zyvo::FLOAT32);
  if (raw_bytes > 0) {
    tensor->set_raw_data(std::string(raw_bytes, 'a'));
    return model.SerializeAsString();
  }
  std::mt19937 rng(static_cast<unsigned>(samples + features));
  std::normal_distribution<double> normal(0, 1);
  for (int64_t i = 0; i < int64_t{samples} * features; ++i) {
    if (doubles) {
      tensor->mutable_float64_data()->add_values(normal(rng) * scale);
    } else {
      tensor->mutable_float32_data()->add_values(static_cast<float>(normal(rng) * scale));
    }
  }
  return model.SerializeAsString();
}

// What lof_case_file adds to the model.
struct LofCase {
  int rows = 0;               // of the case's input, each as wide as the reference rows
  double scale = 0.0;         // its values: normal ones times this (0: zeros)
  bool verification = false;  // a verification case without expected outputs, else a warm-up
  int repeat = 1;             // of a warm-up case
};

// lof_model_file(samples, features, metric, p, true, 0, scale) with one case: its input is an
// entry of c.rows x features single-precision values under the name "x".
inline std::string lof_case_file(int samples, int features, const std::string& metric, double p,
                                 double scale, const LofCase& c) {
  zyvo::ZYVOModel model;
  model.ParseFromString(lof_model_file(samples, features, metric, p, true, 0, scale));
  auto* entry = model.add_tensor_entries();
  entry->set_id("case");
  auto* dense = entry->mutable_dense();
  dense->set_name("x");
  dense->mutable_type()->set_dtype(zyvo::FLOAT32);
  dense->mutable_type()->add_shape(c.rows);
  dense->mutable_type()->add_shape(features);
  std::vector<float> values(static_cast<size_t>(c.rows) * features, 0.0f);
  if (c.scale != 0.0) {
    std::mt19937 rng(static_cast<unsigned>(c.rows));
    std::normal_distribution<double> normal(0, 1);
    for (float& v : values) v = static_cast<float>(normal(rng) * c.scale);
  }
  std::string raw(values.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  dense->set_raw_data(std::move(raw));
  if (c.verification) {
    model.mutable_verification()->add_cases()->add_inputs()->set_id("case");
  } else {
    auto* warmup = model.mutable_warmup()->add_cases();
    warmup->add_inputs()->set_id("case");
    warmup->set_repeat(c.repeat);
  }
  return model.SerializeAsString();
}

}  // namespace zyvo::rt::testing
