// The server under concurrent load through real clients: no call refused for want of a thread,
// idle streams locking nobody out, time-outs answered at their deadline on both transports,
// health answered while every prediction worker is busy, and an orderly stop under load.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"
#include "support/slow_model.h"

namespace zyvo_e2e {
namespace serving_under_load_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A slow model whose prediction of kRows rows takes well over the time-outs below, with a body
// small enough that decoding it costs little next to the deadline.
class SlowModel {
 public:
  static constexpr int kRows = 4000;
  SlowModel()
      : path_(std::filesystem::temp_directory_path() /
              ("slow_under_load_" + std::to_string(::getpid()) + ".zyvo")) {
    write_slow_model(path_, 3 * kSlowModelTrees);
  }
  ~SlowModel() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The overshoot of an answer past the time-out, net of what sending the body costs. The best of a
// few attempts is taken, so that a machine busy with other work does not decide the outcome; a
// time-out that waited for its prediction (hundreds of milliseconds here) would miss every time.
constexpr int kTimeoutMs = 60;
constexpr int kAttempts = 3;

TEST(ServingUnderLoad, TimeOutsAreAnsweredAtTheirDeadline) {
  const SlowModel slow;
  const std::string body =
      infer_body("x", SlowModel::kRows, kSlowModelFeatures, slow_input(SlowModel::kRows));
  const auto grpc_request = fp32_request("slow", "", "x", SlowModel::kRows, kSlowModelFeatures,
                                         slow_input(SlowModel::kRows));
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "unbatched");
    // One model thread: the prediction keeps one core busy, not all of them.
    auto server = start_server(
        std::string(
            R"({"inference_timeout_ms": 60, "model_n_threads": 1, "batch_timeout_ms": 0,)") +
            R"("batching_enabled": )" + (batched ? "true}" : "false}"),
        {{"slow.zyvo", slow.path()}});
    ASSERT_TRUE(server);
    auto stub = grpc_stub(server->grpc_port());
    auto absent_request = grpc_request;
    absent_request.set_model_name("absent");

    auto best_rest = Clock::duration::max();
    auto best_grpc = Clock::duration::max();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // What the same body costs without any prediction: a model name the server does not hold
      // is answered before decoding.
      auto start = Clock::now();
      EXPECT_EQ(http_post(server->rest_port(), "/v2/models/absent/infer", body).status, 404);
      const auto transfer = Clock::now() - start;
      start = Clock::now();
      const HttpResponse response = http_post(server->rest_port(), "/v2/models/slow/infer", body);
      const auto elapsed = Clock::now() - start;
      EXPECT_EQ(response.status, 504);
      EXPECT_EQ(response.body, R"({"error":"inference timeout after 60ms"})");
      EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs));
      best_rest = std::min(best_rest, elapsed - transfer);

      grpc::ClientContext absent_context;
      inference::ModelInferResponse ignored;
      start = Clock::now();
      EXPECT_EQ(stub->ModelInfer(&absent_context, absent_request, &ignored).error_code(),
                grpc::StatusCode::NOT_FOUND);
      const auto grpc_transfer = Clock::now() - start;
      inference::ModelInferResponse grpc_response;
      grpc::ClientContext context;
      start = Clock::now();
      const grpc::Status status = stub->ModelInfer(&context, grpc_request, &grpc_response);
      const auto grpc_elapsed = Clock::now() - start;
      EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
      EXPECT_EQ(status.error_message(), "inference timeout after 60ms");
      EXPECT_GE(grpc_elapsed, std::chrono::milliseconds(kTimeoutMs));
      // The first attempt's transfer includes connecting the channel.
      if (attempt > 0) best_grpc = std::min(best_grpc, grpc_elapsed - grpc_transfer);
    }
    EXPECT_LT(best_rest, std::chrono::milliseconds(kTimeoutMs + 50));
    EXPECT_LT(best_grpc, std::chrono::milliseconds(kTimeoutMs + 50));
    EXPECT_EQ(
        metric(metrics_text(server->rest_port()), R"(zyvo_inference_timeouts_total{model="slow"})"),
        2 * kAttempts);
  }
}

TEST(ServingUnderLoad, HealthAnswersWhileEveryPredictionWorkerIsBusy) {
  const SlowModel slow;
  // Predictions of a second or more each, so that an answer that had to wait for one stands out
  // from a scheduler's delay on a busy machine (a probe may take up to 750 ms).
  const int rows = 4 * SlowModel::kRows;
  const std::string body = infer_body("x", rows, kSlowModelFeatures, slow_input(rows));
  auto server =
      start_server(R"({"rest_threads": 2, "inference_timeout_ms": 0, "model_n_threads": 1})",
                   {{"slow.zyvo", slow.path()}});
  ASSERT_TRUE(server);
  auto stub = grpc_stub(server->grpc_port());
  {
    grpc::ClientContext context;
    inference::ServerLiveResponse live;
    ASSERT_TRUE(stub->ServerLive(&context, {}, &live).ok());  // connects the channel
  }
  // More slow requests than there are prediction workers (one per core).
  const int busy = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  std::vector<int> statuses(static_cast<size_t>(busy), 0);
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < busy; ++i) {
    clients.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] =
          http_request(server->rest_port(), "POST", "/v2/models/slow/infer", body, {}, 300s).status;
      ++finished;
    });
  }
  std::this_thread::sleep_for(300ms);  // the bodies are decoded and the workers all predict
  for (int probe = 0; probe < 5; ++probe) {
    auto start = Clock::now();
    EXPECT_EQ(http_get(server->rest_port(), "/v2/health/live").status, 200);
    EXPECT_LT(since(start).count(), 750) << "REST probe " << probe;
    start = Clock::now();
    grpc::ClientContext context;
    inference::ServerLiveResponse live;
    EXPECT_TRUE(stub->ServerLive(&context, {}, &live).ok());
    EXPECT_LT(since(start).count(), 750) << "gRPC probe " << probe;
  }
  // The probes were answered while the predictions still ran, not after them.
  EXPECT_EQ(finished.load(), 0);
  for (auto& client : clients) client.join();
  for (const int status : statuses) EXPECT_EQ(status, 200);
}

TEST(ServingUnderLoad, SixtyFourGrpcClientsGetNoError) {
  auto server = start_server("{}", standard_models());
  ASSERT_TRUE(server);
  constexpr int kClients = 64;
  const auto until = Clock::now() + 3s;
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = grpc_stub(server->grpc_port());  // a channel of its own
      const auto request = fp32_request("regressor", "", "x", 1, 2, {0, 0});
      for (int i = 0; Clock::now() < until; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        grpc::Status status;
        if ((i + c) % 4 == 0) {
          inference::ServerLiveResponse live;
          status = stub->ServerLive(&context, {}, &live);
        } else {
          inference::ModelInferResponse response;
          status = stub->ModelInfer(&context, request, &response);
          if (status.ok() && fp32_output(response, "y") != std::vector<float>{11.5f}) ++errors;
        }
        ++calls;
        if (!status.ok()) ++errors;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(calls.load(), kClients);
}

TEST(ServingUnderLoad, IdleStreamsLockNobodyOut) {
  auto server = start_server(R"({"grpc_threads": 2})", standard_models());
  ASSERT_TRUE(server);
  auto stub = grpc_stub(server->grpc_port());
  constexpr int kIdle = 32;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<
      grpc::ClientReaderWriter<inference::ModelInferRequest, inference::ModelInferResponse>>>
      idle;
  for (int i = 0; i < kIdle; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    idle.push_back(stub->ModelStreamInfer(contexts.back().get()));
  }
  // Every idle stream has reached the server (and, on a thread-per-stream server, taken a thread).
  std::this_thread::sleep_for(200ms);

  auto start = Clock::now();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    inference::ModelInferResponse response;
    ASSERT_TRUE(
        stub->ModelInfer(&context, fp32_request("regressor", "", "x", 1, 2, {0, 0}), &response)
            .ok());
    EXPECT_EQ(fp32_output(response, "y"), std::vector<float>{11.5f});
  }
  EXPECT_LT(since(start).count(), 500);

  start = Clock::now();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    auto stream = stub->ModelStreamInfer(&context);
    ASSERT_TRUE(stream->Write(fp32_request("regressor", "", "x", 1, 2, {2, 2})));
    inference::ModelInferResponse response;
    ASSERT_TRUE(stream->Read(&response));
    EXPECT_EQ(fp32_output(response, "y"), std::vector<float>{12.25f});
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  EXPECT_LT(since(start).count(), 500);

  for (auto& stream : idle) {
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
}

TEST(ServingUnderLoad, SigtermUnderLoadAnswersEveryRequestAndExitsZero) {
  const SlowModelFile slow;
  const int rows = kSlowRows / 20;
  const std::string body = infer_body("x", rows, kSlowModelFeatures, slow_input(rows));
  const auto grpc_request =
      fp32_request("slow", "", "x", rows, kSlowModelFeatures, slow_input(rows));
  auto server = start_server(R"({"inference_timeout_ms": 0})", {{"slow.zyvo", slow.path()}});
  ASSERT_TRUE(server);
  constexpr int kClients = 16;
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = grpc_stub(server->grpc_port());
      while (!stopping.load()) {
        bool ok = false;
        if (c % 2 == 0) {
          ok = http_request(server->rest_port(), "POST", "/v2/models/slow/infer", body, {}, 30s)
                   .status == 200;
        } else {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 30s);
          inference::ModelInferResponse response;
          ok = stub->ModelInfer(&context, grpc_request, &response).ok();
        }
        ++(ok ? answered : unanswered);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  // Clients send nothing new once the signal is on its way; what they already sent is answered.
  stopping = true;
  server->send_signal(SIGTERM);
  for (auto& client : clients) client.join();
  EXPECT_EQ(server->wait_exit(10s), std::optional<int>(0));
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
}

}  // namespace
}  // namespace serving_under_load_test
}  // namespace zyvo_e2e
