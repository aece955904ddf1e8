// The inference road both front ends share: model lookup, decoding (by the caller's decoder),
// scheduling on the model version's batcher or on the bounded prediction workers, the inference
// time-out, the request metrics and one answer per request. Completion-driven: no thread waits
// for a prediction. The REST handlers and the gRPC service call infer from their own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "server/serving/deadline_timer.h"
#include "server/serving/prediction_workers.h"

namespace zyvo_server {

class Batcher;
class BatcherRegistry;
class ModelRegistry;

using PredictionResult = zyvo::rt::StatusOr<zyvo::rt::TensorMap>;

// What a front end needs to answer one request.
struct InferenceOutcome {
  enum class Kind {
    OK,               // outputs hold the prediction
    MODEL_NOT_FOUND,  // 404 / NOT_FOUND
    // 400 / INVALID_ARGUMENT: the decoder's or the request check's message, or a prediction that
    // asked for more than the request may take (REQUEST_TOO_LARGE)
    INVALID_INPUT,
    TIMED_OUT,          // 504 / DEADLINE_EXCEEDED
    PREDICTION_FAILED,  // 500 / INTERNAL, the prediction's message
    // 503 / UNAVAILABLE: the server's working-memory budget is taken by the requests in flight
    // (a request that alone needs more than the whole budget is INVALID_INPUT)
    UNAVAILABLE,
  };
  Kind kind = Kind::OK;
  std::string message;                     // every kind but OK
  zyvo::rt::TensorMap outputs;             // OK only
  std::shared_ptr<zyvo::rt::Model> model;  // the model found (null for MODEL_NOT_FOUND)
  // What the request still holds of the server's budget while its answer is built (its inputs):
  // an answer that takes more counts it in its need against the whole budget.
  uint64_t held_bytes = 0;
  // Records the request in the metrics: a success or not, as the answer sent is one (an OK
  // outcome whose answer cannot be built is answered with an error). The answer function calls
  // it once it knows what it answers and before it sends it, so that a client that has its answer
  // finds it counted; a request whose answer function does not call it is recorded by its kind
  // once answered. Empty for an outcome that is not recorded (refused before its prediction,
  // timed out). Thread-safe; only the first call counts.
  std::function<void(bool succeeded)> record;
};

struct DecodedRequest {
  zyvo::rt::TensorMap inputs;
  std::vector<std::string> output_names;  // empty: every output
  // Each input as the request declared it (name, datatype, shape), in request order with
  // repeated names kept; empty: as `inputs` hold them (check_request).
  std::vector<zyvo::rt::InputSpec> sent;
  // What the transport holds of the server's budget for the request beside its inputs until it
  // is answered (the message they were decoded from): counted in every need its prediction
  // judges against the whole budget.
  uint64_t held_beside = 0;
};

// Predicts one decoded request; the same contract as zyvo::rt::Model::predict. May throw.
using PredictFn = std::function<PredictionResult(const zyvo::rt::TensorMap& inputs,
                                                 const std::vector<std::string>& output_names)>;
// Called exactly once per request. Must not throw (what it throws is dropped).
using AnswerFn = std::function<void(InferenceOutcome outcome)>;

// Invariants:
//  1. Every request passed to infer or schedule is answered exactly once: by the first of its
//     result and its deadline; a result that comes later is dropped.
//  2. A prediction without a batcher runs on one of the prediction workers, never on the thread
//     that called infer; a prediction with one runs on the batcher's worker.
//  3. Metrics: a request answered with its result is recorded once with its latency (from the
//     schedule call to the result), as a success only when its answer is one (outcome.record);
//     a timed-out one only as a time-out; refused ones nowhere.
class InferencePath {
 public:
  // `batchers` may be null (no batching). `timeout_ms` above 0 bounds every request's wait;
  // `workers` threads predict unbatched requests (hardware concurrency when below 1).
  InferencePath(std::shared_ptr<ModelRegistry> registry, std::shared_ptr<BatcherRegistry> batchers,
                int timeout_ms, int workers);
  // Finishes the predictions already queued on the workers, then stops them and the timer.
  ~InferencePath();
  InferencePath(const InferencePath&) = delete;
  InferencePath& operator=(const InferencePath&) = delete;

  // Looks `model_name` at `version` up (empty: the greatest version; ModelRegistry::
  // not_found_message when absent), decodes through `decode` on this thread, checks the request
  // against the model (check_request), and schedules the prediction. MODEL_NOT_FOUND and
  // INVALID_INPUT are answered on this thread before infer returns; every other answer comes later
  // from a prediction worker, a batcher's worker or the deadline thread.
  void infer(const std::string& model_name, const std::string& version,
             const std::function<zyvo::rt::StatusOr<DecodedRequest>()>& decode, AnswerFn answer);

  // Answers a request whose bytes the server's budget could not hold before it was decoded
  // (`refusal`: UNAVAILABLE, or REQUEST_TOO_LARGE for one that alone passes the whole budget) as
  // infer answers a prediction that failed so, counted as an error; MODEL_NOT_FOUND first, as
  // infer. On this thread, before it returns.
  void refuse(const std::string& model_name, const std::string& version,
              const zyvo::rt::Status& refusal, AnswerFn answer);

  // The scheduling half of infer, for a model already found: `batcher` (may be null) or the
  // workers running `predict`. `metrics_name` labels the metrics. What the request's inputs
  // bring (from 64 KiB) is held from the server's budget until the request has left the path, and
  // its prediction does not take it again; a request the budget cannot hold at once is answered
  // UNAVAILABLE (REQUEST_TOO_LARGE past the whole budget), counted as an error.
  void schedule(std::shared_ptr<zyvo::rt::Model> model, Batcher* batcher, PredictFn predict,
                const std::string& metrics_name, DecodedRequest request, AnswerFn answer);

  // Requests being decoded, or scheduled and still held by their prediction or deadline.
  int in_flight() const { return in_flight_.load(); }
  // Waits until no request is in flight or `deadline` passes; true when none is left.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  struct Call;

  // The model of `model_name` at `version` in `outcome`, or MODEL_NOT_FOUND and its message.
  bool find(const std::string& model_name, const std::string& version,
            InferenceOutcome& outcome) const;

  std::shared_ptr<ModelRegistry> registry_;
  std::shared_ptr<BatcherRegistry> batchers_;
  int timeout_ms_;
  std::atomic<int> in_flight_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  DeadlineTimer timer_;
  PredictionWorkers workers_;  // last: destroyed first, so queued jobs still find the rest
};

// Seconds from `start` to now on the steady clock, as the latency metrics record them.
double seconds_since(std::chrono::steady_clock::time_point start);

// "inference timeout after <ms>ms", the message of a request not answered within its time-out.
std::string timeout_message(int timeout_ms);

}  // namespace zyvo_server
