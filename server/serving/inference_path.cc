#include "server/serving/inference_path.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "server/serving/batcher.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/serving/request_checks.h"

namespace zyvo_server {

using Clock = std::chrono::steady_clock;

// One scheduled request. Shared by the prediction side (worker job or batcher completion) and
// the deadline callback; whichever sets `answered` first answers. The last owner to let go
// tells the path that the request has left it.
struct InferencePath::Call {
  InferencePath* path = nullptr;
  std::shared_ptr<zyvo::rt::Model> model;
  std::string metrics_name;
  AnswerFn answer;
  Clock::time_point start;
  std::atomic<bool> answered{false};
  bool has_deadline = false;
  DeadlineTimer::Key deadline_key{};  // written before the prediction is scheduled
  DecodedRequest request;             // what a prediction worker predicts
  PredictFn predict;
  std::atomic<bool> recorded{false};  // set by the first record
  // What the request's inputs bring, held from the budget while the request is in the path.
  zyvo::rt::impl::BudgetHold inputs_hold;

  void record(bool succeeded, double latency) noexcept {
    if (recorded.exchange(true)) return;
    try {
      Metrics::instance()->record_request(metrics_name, succeeded, latency);
    } catch (...) {
      // A metric that cannot be recorded (no memory for a new model's record) is lost alone.
    }
  }

  ~Call() {
    // The inputs' bytes go back before the request is counted out of the path, so that whoever
    // waits for the path to be idle finds the budget as the request found it (giving back never
    // throws).
    inputs_hold.hold_now(0);
    std::lock_guard lock(path->idle_mutex_);
    path->in_flight_.fetch_sub(1);
    path->idle_cv_.notify_all();
  }
};

namespace {

PredictionResult run_prediction(const PredictFn& predict, const DecodedRequest& request,
                                bool inputs_held) noexcept {
  try {
    const zyvo::rt::impl::CallerHoldsScope held(inputs_held, request.held_beside);
    return predict(request.inputs, request.output_names);
  } catch (...) {
    return PredictionResult(zyvo::rt::impl::status_from_current_exception());
  }
}

void deliver(AnswerFn& answer, InferenceOutcome outcome) noexcept {
  try {
    AnswerFn fn = std::move(answer);
    fn(std::move(outcome));
  } catch (...) {
    // The answer function sends its own failure; nothing more can be done here.
  }
}

// Whose a failed prediction is: the request's when it asked for more than it may take, the
// server's load when the budget is spent, else the prediction's own.
InferenceOutcome::Kind failure_kind(zyvo::rt::ErrorCode code) {
  switch (code) {
    case zyvo::rt::ErrorCode::REQUEST_TOO_LARGE:
      return InferenceOutcome::Kind::INVALID_INPUT;
    case zyvo::rt::ErrorCode::UNAVAILABLE:
      return InferenceOutcome::Kind::UNAVAILABLE;
    default:
      return InferenceOutcome::Kind::PREDICTION_FAILED;
  }
}

int worker_count(int requested) {
  if (requested >= 1) return requested;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores < 1 ? 1 : cores;
}

}  // namespace

InferencePath::InferencePath(std::shared_ptr<ModelRegistry> registry,
                             std::shared_ptr<BatcherRegistry> batchers, int timeout_ms, int workers)
    : registry_(std::move(registry)),
      batchers_(std::move(batchers)),
      timeout_ms_(timeout_ms),
      workers_(worker_count(workers)) {}

InferencePath::~InferencePath() {
  // Requests still held by a batcher or a worker refer to this object until they let go.
  wait_idle(Clock::time_point::max());
}

bool InferencePath::wait_idle(Clock::time_point deadline) {
  std::unique_lock lock(idle_mutex_);
  return idle_cv_.wait_until(lock, deadline, [this] { return in_flight_.load() == 0; });
}

void InferencePath::infer(const std::string& model_name, const std::string& version,
                          const std::function<zyvo::rt::StatusOr<DecodedRequest>()>& decode,
                          AnswerFn answer) {
  // A request being decoded counts as in flight too, so that a drain does not miss it.
  struct Decoding {
    InferencePath& path;
    explicit Decoding(InferencePath& p) : path(p) { path.in_flight_.fetch_add(1); }
    ~Decoding() {
      std::lock_guard lock(path.idle_mutex_);
      path.in_flight_.fetch_sub(1);
      path.idle_cv_.notify_all();
    }
  } decoding(*this);
  InferenceOutcome outcome;
  if (!find(model_name, version, outcome)) {
    deliver(answer, std::move(outcome));
    return;
  }
  zyvo::rt::StatusOr<DecodedRequest> decoded = decode();
  zyvo::rt::Status refused = decoded.ok()
                                 ? check_request(model_name, outcome.model->inputs(),
                                                 outcome.model->outputs(), decoded.value().inputs,
                                                 decoded.value().sent, decoded.value().output_names)
                                 : decoded.status();
  if (!refused.ok()) {
    outcome.kind = InferenceOutcome::Kind::INVALID_INPUT;
    outcome.message = refused.message();
    deliver(answer, std::move(outcome));
    return;
  }
  Batcher* batcher = batchers_ ? batchers_->get(model_name, version) : nullptr;
  std::shared_ptr<zyvo::rt::Model> model = outcome.model;
  schedule(model, batcher, nullptr, model_name, std::move(decoded).value(), std::move(answer));
}

bool InferencePath::find(const std::string& model_name, const std::string& version,
                         InferenceOutcome& outcome) const {
  outcome.model = registry_ ? registry_->get(model_name, version) : nullptr;
  if (outcome.model) return true;
  outcome.kind = InferenceOutcome::Kind::MODEL_NOT_FOUND;
  outcome.message = registry_ ? registry_->not_found_message(model_name, version)
                              : "model '" + model_name + "' not found";
  return false;
}

void InferencePath::refuse(const std::string& model_name, const std::string& version,
                           const zyvo::rt::Status& refusal, AnswerFn answer) {
  InferenceOutcome outcome;
  if (find(model_name, version, outcome)) {
    outcome.kind = failure_kind(refusal.code());
    outcome.message = refusal.message();
    try {
      Metrics::instance()->record_request(model_name, false, 0.0);
    } catch (...) {
      // As Call::record: a metric that cannot be recorded is lost alone.
    }
  }
  deliver(answer, std::move(outcome));
}

void InferencePath::schedule(std::shared_ptr<zyvo::rt::Model> model, Batcher* batcher,
                             PredictFn predict, const std::string& metrics_name,
                             DecodedRequest request, AnswerFn answer) {
  in_flight_.fetch_add(1);
  std::shared_ptr<Call> call;
  try {
    call = std::make_shared<Call>();
  } catch (...) {
    std::lock_guard lock(idle_mutex_);
    in_flight_.fetch_sub(1);
    idle_cv_.notify_all();
    throw;
  }
  call->path = this;
  call->model = std::move(model);
  call->metrics_name = metrics_name;
  call->answer = std::move(answer);
  call->start = Clock::now();

  if (timeout_ms_ > 0) {
    call->has_deadline = true;
    call->deadline_key =
        timer_.schedule(call->start + std::chrono::milliseconds(timeout_ms_), [this, call] {
          if (call->answered.exchange(true)) return;
          Metrics::instance()->record_timeout(call->metrics_name);
          InferenceOutcome outcome;
          outcome.kind = InferenceOutcome::Kind::TIMED_OUT;
          outcome.message = timeout_message(timeout_ms_);
          outcome.model = call->model;
          deliver(call->answer, std::move(outcome));
        });
  }

  // The result of the prediction, on the thread that produced it.
  auto complete = [this, call](PredictionResult result) {
    if (call->answered.load()) return;
    const double latency = seconds_since(call->start);
    InferenceOutcome outcome;
    outcome.model = call->model;
    if (result.ok()) {
      outcome.outputs = std::move(result).value();
    } else {
      outcome.kind = failure_kind(result.status().code());
      outcome.message = result.message();
    }
    if (call->answered.exchange(true)) return;
    if (call->has_deadline) timer_.cancel(call->deadline_key);
    outcome.held_bytes = call->inputs_hold.bytes();
    const bool ok = result.ok();
    try {
      // Weak: an outcome kept past its answer must not keep the request in flight.
      outcome.record = [weak = std::weak_ptr<Call>(call), latency](bool succeeded) {
        if (const std::shared_ptr<Call> held = weak.lock()) held->record(succeeded, latency);
      };
    } catch (...) {
      call->record(ok, latency);  // no memory for the hook: counted by the prediction's result
    }
    deliver(call->answer, std::move(outcome));
    call->record(ok, latency);
  };

  // The request's inputs are in memory from now until it leaves the path.
  const uint64_t brought = zyvo::rt::impl::brought_bytes(request.inputs);
  if (brought >= zyvo::rt::impl::kChargedBytes) {
    try {
      call->inputs_hold = zyvo::rt::impl::BudgetHold(request.held_beside);
      call->inputs_hold.hold_now(brought);
    } catch (...) {
      complete(PredictionResult(zyvo::rt::impl::status_from_current_exception()));
      return;
    }
  }
  const bool inputs_held = call->inputs_hold.bytes() > 0;

  if (batcher != nullptr) {
    batcher->submit(std::move(request.inputs), std::move(request.output_names), std::move(complete),
                    inputs_held, request.held_beside);
    return;
  }
  call->request = std::move(request);
  call->predict = predict ? std::move(predict)
                          : [model = call->model.get()](const zyvo::rt::TensorMap& inputs,
                                                        const std::vector<std::string>& names) {
                              return model->predict(inputs, names);
                            };
  try {
    workers_.post([call, complete, inputs_held] {
      // A request answered at its deadline while it was queued is not predicted at all.
      if (call->answered.load()) return;
      complete(run_prediction(call->predict, call->request, inputs_held));
    });
  } catch (const std::exception&) {
    // No memory to queue the prediction: the request still gets exactly one answer.
    complete(PredictionResult(
        zyvo::rt::impl::status_from_current_exception("cannot queue the prediction: ")));
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         1e9;
}

std::string timeout_message(int timeout_ms) {
  return "inference timeout after " + std::to_string(timeout_ms) + "ms";
}

}  // namespace zyvo_server
