// Starting the prediction of one inference request: on the model version's batcher when it has
// one, else on a task thread of its own. Shared by the REST inference handler and the gRPC
// service; callable from any thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo_server {

class Batcher;

using PredictionResult = zyvo::rt::StatusOr<zyvo::rt::TensorMap>;

// The future of the prediction of `inputs` (moved in, never copied) for `output_names` (empty:
// every output). With a batcher the request joins its queue; otherwise a new thread, holding its
// own reference to `model`, runs Model::predict once, and destroying the returned future waits for
// that thread. Throws std::system_error when the thread cannot be started; the future never
// delivers an exception from the task, which turns every failure into a RUNTIME_ERROR status.
std::future<PredictionResult> start_prediction(std::shared_ptr<zyvo::rt::Model> model,
                                               Batcher* batcher, zyvo::rt::TensorMap inputs,
                                               const std::vector<std::string>& output_names);

// The result of a future that is ready. A future that delivers an exception (a broken promise,
// for one) gives a RUNTIME_ERROR status with its message instead.
PredictionResult take_result(std::future<PredictionResult>& future);

// Seconds from `start` to now on the steady clock, as the latency metrics record them.
double seconds_since(std::chrono::steady_clock::time_point start);

// "inference timeout after <ms>ms", the message of a request not answered within its time-out.
std::string timeout_message(int timeout_ms);

}  // namespace zyvo_server
