/*
 * Drives InferencePath through infer, refuse and schedule, and checks the answer handed back, the
 * process-wide request and time-out counts, and the memory budget in use. Answers supplies the
 * callback given to the path and stores what arrives under a request id, so a test can wait for it
 * and inspect it afterwards. HeldPrediction keeps a prediction running until the test releases it,
 * which makes queueing and deadlines reproducible. Both hand out callbacks that point back to
 * themselves, so they must outlive the requests using them. The metrics are shared by the whole
 * process, so tests compare with a reading taken beforehand or use a model name of their own.
 */
#include "server/serving/inference_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/working_memory.h"
#include "server/serving/batcher.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "support/budget_limit.h"
#include "support/tensor_builders.h"

namespace zyvo_server {
namespace inference_path_test {
namespace {

using zyvo::rt::testing::BudgetLimit;
using ::zyvo::rt::testing::elements_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = InferenceOutcome::Kind;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

// The value of one sample of the process-wide metrics, 0 when absent.
double metric(const std::string& sample) {
  const std::string text = Metrics::instance()->prometheus_text();
  // The added space makes the match end where the sample name ends, so a longer name that merely
  // begins with this one is not taken. The number starts one character past that space.
  const auto at = text.find(sample + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + sample.size() + 1));
}
double timeouts(const std::string& model) {
  return metric("zyvo_inference_timeouts_total{model=\"" + model + "\"}");
}
// The labels are matched as text, so model must come before status, exactly as the metrics print
// them.
double requests(const std::string& model, const char* status) {
  return metric("zyvo_requests_total{model=\"" + model + "\",status=\"" + status + "\"}");
}

// Two columns is the width the registry tests' model declares, so this request passes the width
// check there.
TensorMap one_row(float a, float b) {
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(1, 2, {a, b});
  return inputs;
}

// Collects the answers of requests: how many each got, what, on which thread and when.
class Answers {
 public:
  // A count above 1 means the request was answered again; the other fields then describe the
  // latest answer.
  struct Entry {
    int count = 0;
    InferenceOutcome outcome;
    std::thread::id thread;
    Clock::time_point at;
  };

  // The callback captures this object by pointer and may run on a worker's thread, so the object
  // has to live until the path is done with the request.
  AnswerFn for_request(int id) {
    return [this, id](InferenceOutcome outcome) {
      // The count is recorded before the entry is published, so a test woken by wait_for already
      // sees the metrics updated. The check allows for outcomes that carry no record function.
      if (outcome.record) outcome.record(outcome.kind == Kind::OK);
      std::lock_guard lock(mutex_);
      Entry& entry = entries_[id];
      ++entry.count;
      entry.outcome = std::move(outcome);
      entry.thread = std::this_thread::get_id();
      entry.at = Clock::now();
      cv_.notify_all();
    };
  }
  // Counts distinct request ids, not answers: two answers to request 0 still leave the size at 1,
  // and the duplicate shows only in that entry's count. Returns false when the limit passes first.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a later answer cannot change it while the test reads
  // it. Asking for an id that has no answer yet throws std::out_of_range, hence the waits before
  // it.
  Entry get(int id) {
    std::lock_guard lock(mutex_);
    return entries_.at(id);
  }
  std::map<int, Entry> all() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Entry> entries_;
};

// A prediction that blocks until released, then answers its input.
class HeldPrediction {
 public:
  // Each call counts itself as started before it blocks, and waiting gives up the mutex, so
  // several workers can be held here together and started() stays readable meanwhile.
  PredictFn fn() {
    return [this](const TensorMap& inputs, const std::vector<std::string>&) -> PredictionResult {
      std::unique_lock lock(mutex_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      TensorMap out;
      out["y"] = Tensor::from_floats(1, 1, {elements_of<float>(inputs.at("x"))[0]});
      return out;
    };
  }
  // The flag is never cleared, so predictions that start after the release pass straight through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
};

// Loads a real registry from a temporary directory holding one model, "ident", for the tests that
// need a model to be looked up by name.
class InferencePathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes from sharing, and
    // then deleting, one another's directory.
    dir_ = fs::temp_directory_path() /
           ("inference_path_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fs::copy_file(fs::path(ZYVO_FIXTURE_DIR) / "server" / "identity_x.zyvo", dir_ / "ident.zyvo");
    zyvo::rt::LoadOptions options;
    options.n_threads = 1;
    ::testing::internal::CaptureStdout();
    auto loaded = ModelRegistry::load(dir_.string(), options);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    registry_ = std::shared_ptr<ModelRegistry>(std::move(loaded).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<ModelRegistry> registry_;
};

// Covers refusals decided before any prediction: an unknown model or version, a body that fails to
// decode, a wrong input width and an unknown output.
TEST_F(InferencePathLookup, RefusedRequestsAreAnsweredAtOnceAndRecordNothing) {
  InferencePath path(registry_, nullptr, 0, 2);
  struct Case {
    const char* label;
    std::string model;
    bool decodes;
    Kind kind;
    std::string message;
    TensorMap inputs = one_row(1, 2);
    std::vector<std::string> outputs = {};
  };
  TensorMap wide;
  wide["x"] = Tensor::from_floats(1, 3, {1, 2, 3});
  const std::vector<Case> cases = {
      {"unknown model", "absent", true, Kind::MODEL_NOT_FOUND, "model 'absent' not found"},
      {"unknown version", "ident", true, Kind::MODEL_NOT_FOUND, "model 'ident' has no version '7'"},
      {"undecodable body", "ident", false, Kind::INVALID_INPUT, "input 'x' is broken"},
      {"a width the model does not declare", "ident", true, Kind::INVALID_INPUT,
       "input 'x' has 3 columns; model 'ident' declares 2", wide},
      {"an output the model does not have",
       "ident",
       true,
       Kind::INVALID_INPUT,
       "model 'ident' has no output 'y'",
       one_row(1, 2),
       {"x", "y"}},
  };
  // Success and error are added together, so a refusal recorded under either status would change
  // the sum.
  const double before = requests("ident", "success") + requests("ident", "error");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Answers answers;
    bool decoded = false;
    // Version "7" is passed only in the case that names the existing model yet expects
    // MODEL_NOT_FOUND; the others pass an empty version.
    path.infer(
        c.model, c.kind == Kind::MODEL_NOT_FOUND && c.model == "ident" ? "7" : "",
        [&]() -> zyvo::rt::StatusOr<DecodedRequest> {
          decoded = true;
          if (!c.decodes) return zyvo::rt::Status(ErrorCode::INVALID_ARGUMENT, c.message);
          return DecodedRequest{c.inputs, c.outputs, {}};
        },
        answers.for_request(0));
    // Answered before infer returned, on the calling thread.
    ASSERT_EQ(answers.all().size(), 1u) << c.label;
    const auto entry = answers.get(0);
    EXPECT_EQ(entry.thread, std::this_thread::get_id()) << c.label;
    EXPECT_EQ(entry.outcome.kind, c.kind) << c.label;
    EXPECT_EQ(entry.outcome.message, c.message) << c.label;
    // The decoder must not run until the model has been found: an unknown model or version leaves
    // the flag false, while the other three cases set it.
    EXPECT_EQ(decoded, c.kind != Kind::MODEL_NOT_FOUND) << c.label;
  }
  EXPECT_EQ(requests("ident", "success") + requests("ident", "error"), before);
  EXPECT_EQ(path.in_flight(), 0);
}

TEST_F(InferencePathLookup, APredictionRunsOffTheCallingThreadAndIsRecorded) {
  InferencePath path(registry_, nullptr, 1000, 2);
  const double before = requests("ident", "success");
  Answers answers;
  path.infer(
      "ident", "",
      [] {
        return zyvo::rt::StatusOr<DecodedRequest>(DecodedRequest{one_row(3, 4), {}, {}});
      },
      answers.for_request(0));
  ASSERT_TRUE(answers.wait_for(1));
  const auto entry = answers.get(0);
  // A different thread id shows that the prediction and its answer did not occupy the caller,
  // unlike the refusals, which are answered on it.
  EXPECT_NE(entry.thread, std::this_thread::get_id());
  ASSERT_EQ(entry.outcome.kind, Kind::OK) << entry.outcome.message;
  ASSERT_NE(entry.outcome.model, nullptr);
  const Tensor& x = entry.outcome.outputs.at("x");
  EXPECT_EQ(elements_of<float>(x), (std::vector<float>{3.0f, 4.0f}));
  // Reading the counter right after wait_for is sound because Answers records the outcome before
  // it stores the entry.
  EXPECT_EQ(requests("ident", "success"), before + 1);
  EXPECT_TRUE(path.wait_idle(Clock::now() + 5s));
}

// A request refused before it was decoded because the budget could not hold its body is
// answered as a prediction refused so would be, and counted as an error; an unknown model is
// still answered 404 and counted nowhere.
TEST_F(InferencePathLookup, ARefusalForTheBudgetIsAnsweredAndCountedAsAnError) {
  InferencePath path(registry_, nullptr, 0, 1);
  struct Case {
    const char* label;
    std::string model;
    ErrorCode code;
    Kind kind;
    int errors;  // how many it adds to the model's error count
  };
  const Case cases[] = {
      {"the budget in use", "ident", ErrorCode::UNAVAILABLE, Kind::UNAVAILABLE, 1},
      {"past the whole budget", "ident", ErrorCode::REQUEST_TOO_LARGE, Kind::INVALID_INPUT, 1},
      {"an unknown model", "absent", ErrorCode::UNAVAILABLE, Kind::MODEL_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const double errors = requests(c.model, "error");
    Answers answers;
    path.refuse(c.model, "", zyvo::rt::Status(c.code, "held"), answers.for_request(0));
    // There is no wait before this check, so refuse must have called the answer function before it
    // returned.
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.get(0).outcome.kind, c.kind);
    if (c.kind != Kind::MODEL_NOT_FOUND) {
      EXPECT_EQ(answers.get(0).outcome.message, "held");
    }
    // For "absent" the expected increase is 0, so the sample stays at whatever it was, which reads
    // as 0 if it does not exist.
    EXPECT_EQ(requests(c.model, "error"), errors + c.errors);
  }
}

uint64_t budget_in_use() { return zyvo::rt::impl::MemoryBudget::process().in_use(); }

// 2 MiB of inputs.
TensorMap large_request() {
  TensorMap inputs;
  inputs["x"] = Tensor::dense(zyvo::rt::DataType::FLOAT32, 512, 1024);
  return inputs;
}
// 512 rows of 1024 floats at 4 bytes each make 2,097,152 bytes, which is 2 << 20.
constexpr uint64_t kLargeRequestBytes = uint64_t{2} << 20;

// What a request brings is held from the server's budget from the moment it is scheduled until it
// has been answered, while it waits behind another request (at a batcher or on the workers) and
// while it is predicted, and its prediction (which opens its own account, as
// zyvo::rt::Model::predict does) does not take it again.
TEST(InferencePathBudget, TheInputsAreHeldWhileTheRequestIsInThePath) {
  const uint64_t before = budget_in_use();
  // The limit is set relative to what is already in use, so 8 MiB are free whatever earlier tests
  // left held. That is ample for the 2 MiB request, and nothing here is refused for lack of
  // budget.
  const BudgetLimit limit(before + (uint64_t{8} << 20));
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "on the workers");
    std::promise<void> blocking;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<uint64_t> held_while_predicting{0};
    // A one-column request blocks the only worker until released; the large one is measured.
    const PredictFn predict = [&](const TensorMap& inputs, const std::vector<std::string>&) {
      const zyvo::rt::impl::PredictionMemory memory(inputs);
      if (inputs.at("x").cols == 1) {
        // A promise can be set only once, so the one-column request must be predicted exactly
        // once.
        blocking.set_value();
        released.wait();
      } else {
        // Read while the prediction's own account is open: inputs taken a second time would show
        // here as 4 MiB above the start instead of 2 MiB.
        held_while_predicting = budget_in_use();
      }
      return PredictionResult(TensorMap{});
    };
    InferencePath path(nullptr, nullptr, 0, 1);
    Batcher batcher(predict, "held", 4, 0ms);
    Answers answers;
    TensorMap blocker;
    blocker["x"] = Tensor::from_floats(1, 1, {1});
    for (int id : {0, 1}) {
      path.schedule(nullptr, batched ? &batcher : nullptr, batched ? nullptr : predict, "held",
                    DecodedRequest{id == 0 ? blocker : large_request(), {}, {}},
                    answers.for_request(id));
      // Waiting until the blocker is inside its prediction guarantees that the large request,
      // scheduled next, has to queue. Otherwise the reading below might catch it already running.
      if (id == 0) blocking.get_future().wait();
    }
    EXPECT_EQ(budget_in_use(), before + kLargeRequestBytes);  // waiting
    release.set_value();
    ASSERT_TRUE(answers.wait_for(2));
    EXPECT_EQ(answers.get(1).outcome.kind, Kind::OK) << answers.get(1).outcome.message;
    EXPECT_EQ(answers.get(1).outcome.held_bytes, kLargeRequestBytes);
    EXPECT_EQ(held_while_predicting, before + kLargeRequestBytes);
    // An answer can arrive before the path has let go of the request, so the budget is compared
    // with its starting value only once the path is idle.
    ASSERT_TRUE(path.wait_idle(Clock::now() + 5s));
    EXPECT_EQ(budget_in_use(), before);
  }
}

// A request whose inputs the budget cannot hold when it is scheduled is answered at once without
// a prediction, as the budget's refusal says, and counted as an error.
TEST(InferencePathBudget, InputsTheBudgetCannotHoldAreRefusedBeforeThePrediction) {
  const uint64_t before = budget_in_use();
  // With 3 MiB free, the two refusals differ: 2 MiB held elsewhere plus a 2 MiB request makes 4
  // MiB, which would fit once the other hold ends, whereas the 4 MiB request cannot fit even with
  // nothing else held.
  const BudgetLimit limit(before + (uint64_t{3} << 20));
  TensorMap huge;
  huge["x"] = Tensor::dense(zyvo::rt::DataType::FLOAT32, 1024, 1024);  // 4 MiB
  struct Case {
    const char* label;
    uint64_t held_elsewhere;
    TensorMap inputs;
    Kind kind;
  };
  const Case cases[] = {
      {"the budget in use", uint64_t{2} << 20, large_request(), Kind::UNAVAILABLE},
      {"past the whole budget", 0, huge, Kind::INVALID_INPUT}};
  InferencePath path(nullptr, nullptr, 0, 1);
  std::atomic<int> predicted{0};
  const PredictFn predict = [&](const TensorMap&, const std::vector<std::string>&) {
    ++predicted;
    return PredictionResult(TensorMap{});
  };
  const double errors = requests("refused_inputs", "error");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop so that the first case's 2 MiB are given back before the second
    // case runs.
    zyvo::rt::impl::BudgetHold other;
    other.hold_now(c.held_elsewhere);
    Answers answers;
    path.schedule(nullptr, nullptr, predict, "refused_inputs", DecodedRequest{c.inputs, {}, {}},
                  answers.for_request(0));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.get(0).outcome.kind, c.kind);
    EXPECT_NE(answers.get(0).outcome.message.find("working-memory budget of"), std::string::npos)
        << answers.get(0).outcome.message;
  }
  ASSERT_TRUE(path.wait_idle(Clock::now() + 5s));
  // Checked after the path is idle, when a prediction wrongly left in the queue would already have
  // run and been counted.
  EXPECT_EQ(predicted, 0);
  EXPECT_EQ(requests("refused_inputs", "error"), errors + 2);
  EXPECT_EQ(budget_in_use(), before);
}

// A request whose prediction outlasts the time-out is answered at its deadline, whether the
// prediction is queued at a batcher or running on a worker; the late result is dropped.
TEST(InferencePathDeadline, TimedOutAtTheDeadlineBatchedOrNot) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "unbatched");
    const std::string name = batched ? "deadline_batched" : "deadline_unbatched";
    HeldPrediction held;
    std::unique_ptr<Batcher> batcher;
    // The batcher lives outside the inner block, so the path that schedules onto it is destroyed
    // first.
    if (batched) batcher = std::make_unique<Batcher>(held.fn(), name, 4, 0ms);
    Answers answers;
    const double timeouts_before = timeouts(name);
    const double requests_before = requests(name, "success") + requests(name, "error");
    {
      // A time-out of 50 ms with two workers. The prediction never ends by itself, so the only
      // answer that can arrive before the release is the deadline's.
      InferencePath path(nullptr, nullptr, 50, 2);
      const auto start = Clock::now();
      path.schedule(nullptr, batcher.get(), held.fn(), name, DecodedRequest{one_row(1, 1), {}, {}},
                    answers.for_request(0));
      ASSERT_TRUE(answers.wait_for(1, 2s));
      const auto entry = answers.get(0);
      EXPECT_EQ(entry.outcome.kind, Kind::TIMED_OUT);
      EXPECT_EQ(entry.outcome.message, "inference timeout after 50ms");
      EXPECT_GE(entry.at - start, 50ms);
      EXPECT_LT(entry.at - start, 1s);  // at its deadline, not at the prediction's end
      EXPECT_TRUE(held.wait_started(1));
      // Answering at the deadline does not end the request's stay in the path: while the
      // prediction is blocked, wait_idle has to give up and return false.
      EXPECT_FALSE(path.wait_idle(Clock::now() + 10ms));  // the prediction still holds it
      held.release();
      EXPECT_TRUE(path.wait_idle(Clock::now() + 5s));
    }
    // Read after the released prediction has finished, so a late result delivered as a second
    // answer would make this 2.
    EXPECT_EQ(answers.get(0).count, 1);
    EXPECT_EQ(timeouts(name), timeouts_before + 1);
    // A timed-out request goes into the time-out counter alone, so the sum of successes and errors
    // stays where it was.
    EXPECT_EQ(requests(name, "success") + requests(name, "error"), requests_before);
  }
}

// Predictions queue behind busy workers instead of starting threads; one that times out while
// queued is never predicted.
TEST(InferencePathWorkers, QueuedBehindBusyWorkersAndSkippedOnceTimedOut) {
  HeldPrediction held;
  Answers answers;
  // Two workers for three requests: two predictions block, and the third request waits in the
  // queue until its 100 ms have passed.
  InferencePath path(nullptr, nullptr, 100, 2);
  for (int i = 0; i < 3; ++i) {
    path.schedule(nullptr, nullptr, held.fn(), "queued",
                  DecodedRequest{one_row(float(i), 0), {}, {}}, answers.for_request(i));
  }
  // Both workers must be occupied before the deadlines are awaited; otherwise a request could time
  // out before its prediction began and the final count of two would not hold.
  ASSERT_TRUE(held.wait_started(2));
  ASSERT_TRUE(answers.wait_for(3, 2s));  // all three time out
  held.release();
  EXPECT_TRUE(path.wait_idle(Clock::now() + 5s));
  // The release frees both workers, and the path is idle only after they have dealt with the
  // queue. A count still at 2 shows the expired third request was discarded without calling the
  // prediction.
  EXPECT_EQ(held.started(), 2);
  for (const auto& [id, entry] : answers.all()) {
    EXPECT_EQ(entry.count, 1) << id;
    EXPECT_EQ(entry.outcome.kind, Kind::TIMED_OUT) << id;
  }
}

// Shows how a failed prediction maps to an answer: a runtime error and a thrown exception become
// PREDICTION_FAILED, REQUEST_TOO_LARGE becomes INVALID_INPUT and UNAVAILABLE keeps its kind. The
// message is passed on unchanged in all four.
TEST(InferencePathResults, FailuresAndThrowsAreAnsweredAsWhoseTheyAre) {
  struct Case {
    const char* label;
    PredictFn predict;
    std::string message;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"failed status",
       [](const TensorMap&, const std::vector<std::string>&) {
         return PredictionResult(ErrorCode::RUNTIME_ERROR, "input has 1 features, model expects 2");
       },
       "input has 1 features, model expects 2", Kind::PREDICTION_FAILED},
      {"exception",
       [](const TensorMap&, const std::vector<std::string>&) -> PredictionResult {
         throw std::runtime_error("out of luck");
       },
       "out of luck", Kind::PREDICTION_FAILED},
      {"past the allowance",
       [](const TensorMap&, const std::vector<std::string>&) {
         return PredictionResult(ErrorCode::REQUEST_TOO_LARGE, "too large");
       },
       "too large", Kind::INVALID_INPUT},
      {"budget spent",
       [](const TensorMap&, const std::vector<std::string>&) {
         return PredictionResult(ErrorCode::UNAVAILABLE, "busy");
       },
       "busy", Kind::UNAVAILABLE},
  };
  // A single worker serves all the cases, so the two queued after the throwing prediction also
  // show that an exception does not stop the worker.
  InferencePath path(nullptr, nullptr, 0, 1);
  Answers answers;
  const double errors_before = requests("failing", "error");
  for (size_t i = 0; i < cases.size(); ++i) {
    path.schedule(nullptr, nullptr, cases[i].predict, "failing",
                  DecodedRequest{one_row(0, 0), {}, {}}, answers.for_request(static_cast<int>(i)));
  }
  ASSERT_TRUE(answers.wait_for(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto entry = answers.get(static_cast<int>(i));
    EXPECT_EQ(entry.outcome.kind, cases[i].kind) << cases[i].label;
    EXPECT_EQ(entry.outcome.message, cases[i].message) << cases[i].label;
  }
  // All four count as errors, including the one answered as INVALID_INPUT: it failed in the
  // prediction, unlike the refusals infer makes beforehand, which are not counted.
  EXPECT_EQ(requests("failing", "error"), errors_before + cases.size());
}

// A request is counted as what its answer was, once: a prediction that succeeded but whose
// answer could not be built (an answer's text the budget cannot hold: 503) is an error; one whose
// answer function does not say is counted by its result.
TEST(InferencePathResults, ARequestIsCountedAsItsAnswerOnce) {
  struct Case {
    const char* label;
    std::vector<bool> said;  // what the answer function records, in order
    bool success;
  };
  const Case cases[] = {
      {"answered with its outputs", {true}, true},
      {"its answer refused", {false}, false},
      {"said twice: the first counts", {false, true}, false},
      {"not said: its result", {}, true},
  };
  InferencePath path(nullptr, nullptr, 0, 1);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A name per case starts its counters at zero, so the checks below can expect exactly 0 or 1
    // instead of a difference.
    const std::string name = "counted_" + std::to_string(index++);
    std::promise<void> answered;
    path.schedule(
        nullptr, nullptr,
        [](const TensorMap& inputs, const std::vector<std::string>&) {
          return PredictionResult(inputs);
        },
        name, DecodedRequest{one_row(0, 0), {}, {}},
        [&c, &answered](InferenceOutcome outcome) {
          EXPECT_EQ(outcome.kind, Kind::OK);
          // For {false, true} the first call settles the count as an error and the second must
          // change nothing. An empty list makes no call at all, leaving the count to the path.
          for (const bool said : c.said) outcome.record(said);
          answered.set_value();
        });
    answered.get_future().wait();
    // When the answer function records nothing, the path can know that only after the function has
    // returned, which is later than the promise being set. Waiting for idle keeps the counters
    // from being read too early.
    ASSERT_TRUE(path.wait_idle(Clock::now() + 5s));
    EXPECT_EQ(requests(name, "success"), c.success ? 1 : 0);
    EXPECT_EQ(requests(name, "error"), c.success ? 0 : 1);
  }
}

// Results and deadlines racing each other: every request is answered exactly once, and the
// metrics count each request once, as a request or as a time-out.
TEST(InferencePathRaces, EveryRequestIsAnsweredExactlyOnce) {
  constexpr int kRequests = 200;
  const std::string name = "racing";
  auto jittery = [](const TensorMap& inputs, const std::vector<std::string>&) -> PredictionResult {
    const int i = static_cast<int>(elements_of<float>(inputs.at("x"))[0]);
    // The sleeps range from 0 to just under 4 ms, on both sides of the path's 2 ms time-out.
    // Request 54 sleeps 1998 microseconds and request 55 sleeps 2035, so results and deadlines
    // fall close together.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 4000));
    TensorMap out;
    out["y"] = Tensor::from_floats(1, 1, {float(i)});
    return out;
  };
  auto batcher = std::make_unique<Batcher>(jittery, name, 8, 1ms);
  Answers answers;
  const double before = timeouts(name) + requests(name, "success") + requests(name, "error");
  {
    InferencePath path(nullptr, nullptr, 2, 4);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        // Client t takes ids t, t + 4, t + 8 and so on, so the four cover 0 to 199 without
        // overlap. Odd ids go through the batcher and even ones straight to the workers, which
        // means clients 1 and 3 use only the batcher.
        for (int i = t; i < kRequests; i += 4) {
          path.schedule(nullptr, i % 2 ? batcher.get() : nullptr, jittery, name,
                        DecodedRequest{one_row(float(i), 0), {}, {}}, answers.for_request(i));
        }
      });
    }
    for (auto& c : clients) c.join();
    ASSERT_TRUE(answers.wait_for(kRequests));
    // Once the path is idle, late results have been dealt with, so a second answer to a request
    // would already be in its count.
    EXPECT_TRUE(path.wait_idle(Clock::now() + 10s));
  }
  for (const auto& [id, entry] : answers.all()) {
    EXPECT_EQ(entry.count, 1) << id;
    if (entry.outcome.kind == Kind::OK) {
      // The prediction echoes the request's id, so this also catches a result delivered to the
      // wrong request.
      EXPECT_EQ(elements_of<float>(entry.outcome.outputs.at("y")), std::vector<float>{float(id)});
    } else {
      EXPECT_EQ(entry.outcome.kind, Kind::TIMED_OUT) << id;
    }
  }
  // Each request may end as a success, an error or a time-out, but the total must rise by exactly
  // 200. One counted both as a time-out and as a request would push it higher.
  EXPECT_EQ(timeouts(name) + requests(name, "success") + requests(name, "error"),
            before + kRequests);
}

}  // namespace
}  // namespace inference_path_test
}  // namespace zyvo_server
