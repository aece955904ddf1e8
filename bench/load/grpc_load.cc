// Load driver and fixtures for bench/load/run.sh. Closed-loop gRPC load on 127.0.0.1: every client
// thread has a channel of its own and sends its next call as soon as the previous one is answered.
//   grpc_load run PORT live|infer CLIENTS SECONDS MODEL INPUT ROWS COLS
//       prints "RESULT rps=<calls/s> p50_ms=<> p99_ms=<> errors=<failed calls>"; inference
//       inputs are FP32 rows in raw_input_contents
//   grpc_load forest PATH TREES DEPTH COLS   writes a tree-ensemble regressor over "x"
//   grpc_load body PATH INPUT ROWS COLS      writes the matching REST JSON request body
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "proto/open_inference_grpc.grpc.pb.h"
#include "proto/zyvo.pb.h"
#include "support/random_forest.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kForestSeed = 7;  // the forest of the figures in bench/README.md

float value_at(size_t i) { return static_cast<float>(i % 17) / 8.0f - 1.0f; }

inference::ModelInferRequest infer_request(const std::string& model, const std::string& input,
                                           int rows, int cols) {
  inference::ModelInferRequest request;
  request.set_model_name(model);
  auto* tensor = request.add_inputs();
  tensor->set_name(input);
  tensor->set_datatype("FP32");
  tensor->add_shape(rows);
  tensor->add_shape(cols);
  std::vector<float> values(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (size_t i = 0; i < values.size(); ++i) values[i] = value_at(i);
  request.add_raw_input_contents(
      std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  return request;
}

int run(int port, const std::string& call, int clients, int seconds, const std::string& model,
        const std::string& input, int rows, int cols) {
  const inference::ModelInferRequest request = infer_request(model, input, rows, cols);
  const bool live = call == "live";
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", c);  // a distinct channel (and connection) per client
      args.SetMaxReceiveMessageSize(-1);
      auto stub = inference::GRPCInferenceService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
      auto& mine = latencies[static_cast<size_t>(c)];
      while (Clock::now() < until) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        const auto start = Clock::now();
        grpc::Status status;
        if (live) {
          inference::ServerLiveResponse response;
          status = stub->ServerLive(&context, {}, &response);
        } else {
          inference::ModelInferResponse response;
          status = stub->ModelInfer(&context, request, &response);
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!status.ok()) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p / 100.0 * all.size()))];
  };
  std::printf("RESULT rps=%.0f p50_ms=%.3f p99_ms=%.3f errors=%ld\n",
              static_cast<double>(all.size()) / seconds, percentile(50), percentile(99),
              errors.load());
  return 0;
}

int write_forest(const std::string& path, int trees, int depth, int cols) {
  const zyvo::ZYVOModel model = zyvo::rt::testing::random_forest(trees, depth, cols, kForestSeed);
  std::ofstream out(path, std::ios::binary);
  return model.SerializeToOstream(&out) ? 0 : 1;
}

int write_body(const std::string& path, const std::string& input, int rows, int cols) {
  std::ofstream out(path);
  out << R"({"inputs":[{"name":")" << input << R"(","datatype":"FP32","shape":[)" << rows << ","
      << cols << R"(],"data":[)";
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  for (size_t i = 0; i < n; ++i) out << (i ? "," : "") << value_at(i);
  out << "]}]}";
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 9 && a[0] == "run") {
    return run(std::atoi(a[1].c_str()), a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()),
               a[5], a[6], std::atoi(a[7].c_str()), std::atoi(a[8].c_str()));
  }
  if (a.size() == 5 && a[0] == "forest") {
    return write_forest(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()),
                        std::atoi(a[4].c_str()));
  }
  if (a.size() == 5 && a[0] == "body") {
    return write_body(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()));
  }
  std::cerr << "usage: see the head of bench/load/grpc_load.cc\n";
  return 2;
}
