// One prediction of a model built in a test, for what it holds: loaded on one thread without its
// cases, it predicts a request through the executor under the request's own working memory.
#pragma once

#include <cstdint>
#include <string>

#include "proto/zyvo.pb.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/model_loader.h"

namespace zyvo::rt::testing {

struct PredictionPeak {
  uint64_t peak = 0;  // the prediction's working memory at its most
  std::string bytes;  // the bytes of the asked output's first column
};

// `model` predicting `request`, for output `output` (FLOAT32, one value a row read).
inline PredictionPeak predict_for_peak(const zyvo::ZYVOModel& model, const TensorMap& request,
                                       const std::string& output) {
  const std::string bytes = model.SerializeAsString();
  LoadOptions options;
  options.n_threads = 1;
  options.run_verification = false;
  options.run_warmup = false;
  const impl::LoadedModel loaded = impl::load_from_bytes(bytes.data(), bytes.size(), options);
  impl::PredictionMemory memory(request);
  const TensorMap answer = loaded.model->predict_named(request, {});
  PredictionPeak run;
  run.peak = memory.account().total_peak();
  const Tensor& value = answer.at(output);
  run.bytes.assign(static_cast<const char*>(value.data()), value.rows * sizeof(float));
  return run;
}

}  // namespace zyvo::rt::testing
