/*
 * Runs one prediction behind a future and brings its outcome back as a status or a value.
 * start_prediction hands out the future, and take_result empties it once it is ready, so failures
 * on either path reach the caller as a status.
 */
#include "server/serving/prediction_start.h"

#include <exception>
#include <utility>

#include "server/serving/batcher.h"

namespace zyvo_server {

using zyvo::rt::ErrorCode;

std::future<PredictionResult> start_prediction(std::shared_ptr<zyvo::rt::Model> model,
                                               Batcher* batcher, zyvo::rt::TensorMap inputs,
                                               const std::vector<std::string>& output_names) {
  if (batcher != nullptr) return batcher->submit(std::move(inputs), output_names);
  // The async policy is named because the default one may defer the task until the future is read,
  // and nothing would run during a timed wait. The task copies the output names, as the caller's
  // vector may be gone before the thread reads them.
  return std::async(std::launch::async,
                    [model = std::move(model), inputs = std::move(inputs),
                     names = output_names]() -> PredictionResult {
                      try {
                        return model->predict(inputs, names);
                      } catch (const std::exception& e) {
                        return PredictionResult(ErrorCode::RUNTIME_ERROR, e.what());
                      } catch (...) {
                        return PredictionResult(ErrorCode::RUNTIME_ERROR, "unknown error");
                      }
                    });
}

PredictionResult take_result(std::future<PredictionResult>& future) {
  try {
    // get leaves the future without a state, so a result can be taken once.
    return future.get();
  } catch (const std::exception& e) {
    return PredictionResult(ErrorCode::RUNTIME_ERROR,
                            std::string("prediction failed: ") + e.what());
  } catch (...) {
    return PredictionResult(ErrorCode::RUNTIME_ERROR, "prediction failed: unknown error");
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 1500000 nanoseconds become 0.0015.
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         1e9;
}

std::string timeout_message(int timeout_ms) {
  return "inference timeout after " + std::to_string(timeout_ms) + "ms";
}

}  // namespace zyvo_server
