// The serving edges as one table: each row starts a server of its own (configuration and models)
// and checks one edge over each transport it names, REST and gRPC. Each row and transport is a
// googletest suite of its own ("ServingEdges_<row>_<transport>", one process under ctest), so that
// the rows' times do not add up in one suite; to add an edge, add a row to edge_rows().
//
// The rows: rows of no columns through trees that are all leaves, answered on every path; a
// REST reader that takes its answer at twice the floor (20 KB/s) keeps its connection past several
// write limits while the server has more of the answer than the kernel's buffers hold, and one
// that stops is cut; readers with the smallest receive buffer the kernel gives: the one at twice
// the floor gets its whole answer, those below it are cut; a gRPC client that stops taking its
// answer has its connection cut within the limit and its memory returned, and one at twice the
// floor gets its whole answer; 64 large requests at once stay within the server's budget plus a
// fixed slack, and a body past the whole budget is refused however it comes; a body past the
// size limit is answered 413 without being read on, however large; a configuration with a faulty
// key keeps the budget read before it; trees weighted by a learning rate answer the fitting
// library's values to the bit; one-row answers of a large boosted sum are the same bits on one
// thread, on four and merged with other requests; the whole-budget verdict is the same on one
// thread and on four; and a need that only fills the budget beside what its call holds (the gRPC
// message) is refused 400 at once.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/reference_tables.h"
#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/paced_reader.h"
#include "support/paced_relay.h"
#include "support/process_memory.h"
#include "support/random_forest.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace serving_edges_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Transport { kRest, kGrpc };

const char* transport_name(Transport transport) {
  return transport == Transport::kRest ? "REST" : "gRPC";
}

// One row: the server it needs and what must hold over each transport it names.
struct EdgeRow {
  std::string name;  // the suites are "ServingEdges_" + name + "_REST" / "_gRPC"
  std::string config;
  // The model directory's files (relative path -> source), made in `scratch` where the row builds
  // its own.
  std::function<std::map<std::string, fs::path>(const fs::path& scratch)> models;
  std::vector<Transport> transports;
  std::function<void(ServerProcess& server, Transport transport)> check;
};

// ---- What the rows share
// -------------------------------------------------------------------------

// An answer over either transport: the status (HTTP, or the gRPC code's HTTP equivalent for the
// cases the rows meet), the error message, and the FP32 outputs by name.
struct Answer {
  int status = 0;
  grpc::StatusCode code = grpc::StatusCode::OK;  // over gRPC
  std::string message;
  std::map<std::string, std::vector<float>> outputs;
  std::map<std::string, std::vector<int64_t>> shapes;
  // The FP64 outputs, exactly.
  std::map<std::string, std::vector<double>> doubles;
};

int http_status_of(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return 200;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 400;
    case grpc::StatusCode::NOT_FOUND:
      return 404;
    case grpc::StatusCode::UNAVAILABLE:
      return 503;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return 504;
    default:
      return 500;
  }
}

// An answer to `response`, a REST inference answer.
Answer rest_answer(const HttpResponse& response) {
  Answer answer;
  answer.status = response.status;
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (response.status != 200) {
    answer.message = body.is_object() ? body.value("error", response.body) : response.body;
    return answer;
  }
  for (const auto& output : body["outputs"]) {
    if (output["datatype"] == "FP64") {
      answer.doubles[output["name"]] = output["data"].get<std::vector<double>>();
    } else {
      answer.outputs[output["name"]] = output["data"].get<std::vector<float>>();
    }
    answer.shapes[output["name"]] = output["shape"].get<std::vector<int64_t>>();
  }
  return answer;
}

// `request` asked over gRPC of the server (or relay) at `port`.
Answer grpc_answer_at(int port, const inference::ModelInferRequest& request,
                      std::chrono::seconds deadline = 30s) {
  Answer answer;
  // Answers of several MB, as the protocol's clients take them: past the library's default 4 MiB.
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(64 << 20);
  auto stub = inference::GRPCInferenceService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  inference::ModelInferResponse response;
  const grpc::Status status = stub->ModelInfer(&context, request, &response);
  answer.code = status.error_code();
  answer.status = http_status_of(status.error_code());
  answer.message = status.error_message();
  for (int k = 0; k < response.outputs_size(); ++k) {
    const auto& output = response.outputs(k);
    if (output.datatype() == "FP64") {
      answer.doubles[output.name()] = fp64_output(response, output.name());
    } else {
      answer.outputs[output.name()] = fp32_output(response, output.name());
    }
    answer.shapes[output.name()] = {output.shape().begin(), output.shape().end()};
  }
  return answer;
}

Answer grpc_answer(ServerProcess& server, const inference::ModelInferRequest& request) {
  return grpc_answer_at(server.grpc_port(), request);
}

// The REST body and the gRPC request of one FP32 input of rows x cols, every value written
// `value` (over gRPC, in raw contents).
struct Request {
  std::string body;
  inference::ModelInferRequest message;
};

Request request_of(const std::string& model, const std::string& input, int rows, int cols,
                   const std::string& value) {
  const std::vector<float> data(static_cast<size_t>(rows) * static_cast<size_t>(cols),
                                std::stof(value));
  // gRPC values travel raw, as the protocol's clients send large tensors.
  inference::ModelInferRequest message = fp32_request(model, "", input, rows, cols, {});
  message.add_raw_input_contents(
      std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
  return {repeated_fp32_body(input, rows, cols, value), std::move(message)};
}

// The request of one FP32 input of rows x cols holding `values`, row after row.
Request request_of_values(const std::string& model, const std::string& input, int rows, int cols,
                          const std::vector<float>& values) {
  return {infer_body(input, rows, cols, values),
          fp32_request(model, "", input, rows, cols, values)};
}

Answer ask(ServerProcess& server, Transport transport, const std::string& model,
           const Request& request) {
  return transport == Transport::kRest
             ? rest_answer(post_infer(server.rest_port(), model, request.body))
             : grpc_answer(server, request.message);
}

// One FP32 input of rows x cols, every value written `value`, asked of `model` over `transport`.
Answer infer(ServerProcess& server, Transport transport, const std::string& model,
             const std::string& input, int rows, int cols, const std::string& value) {
  return ask(server, transport, model, request_of(model, input, rows, cols, value));
}

// A REST echo of `rows` x 13 values of 1.1f, whose answer writes each as "1.100000023841858":
// about 234 bytes a row.
std::string echo_body(int rows) { return repeated_fp32_body("x", rows, 13, "1.1"); }

// The answer of echo_body(kEchoRows): 11.7 MB, larger than the kernel's buffers on both ends
// (the server's send buffer grows to 4 MiB) by more than the slow stretches read.
constexpr int kEchoRows = 50000;
// The write limit of the reader rows, and what the readers read before their slow stretch: past
// it the server still holds more than 2 MB of the answer the kernel has not taken.
constexpr int kReaderLimitMs = 2000;
constexpr size_t kFastPart = 5'000'000;
// The floor the server holds readers to, in bytes a second.
constexpr double kFloor = 10000;
// The reader's receive buffer (which the kernel doubles): its TCP opens its window again once the
// reader has emptied most of it, so the server sees it take its bytes in steps of about 16 KiB.
constexpr int kReaderReceiveBuffer = 8 * 1024;
// The smallest receive buffer the kernel gives (it makes it 2,304 bytes): the server sees every
// few bytes its reader takes.
constexpr int kTinyReceiveBuffer = 1024;

// What a reader at `rate` bytes a second takes over `limits` of the reader rows' limits.
size_t taken_over_limits(double rate, int limits) {
  return static_cast<size_t>(rate * limits * kReaderLimitMs / 1000);
}

// The server of the reader rows: the echo model and the write limit.
std::string reader_config() {
  return R"({"rest_threads": 2, "rest_write_timeout_ms": )" + std::to_string(kReaderLimitMs) + "}";
}

std::map<std::string, fs::path> echo_model(const fs::path&) {
  return {{"echo.zyvo", fixture_model("e2e/echo_wide")}};
}

Received read_echo(int port, const std::vector<ReadStretch>& stretches,
                   int receive_buffer = kReaderReceiveBuffer) {
  const int fd = post_unread(port, "/v2/models/echo/infer", echo_body(kEchoRows), receive_buffer);
  if (fd < 0) {
    ADD_FAILURE() << "cannot send the request";
    return {};
  }
  return read_paced(fd, stretches);
}

// The whole echo answer arrived, and the connection ended after it.
void expect_whole_echo_answer(const Received& got) {
  ASSERT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.bytes.substr(0, 200);
  EXPECT_TRUE(got.closed);
  ASSERT_EQ(got.bytes.size(), got.expected());
  const auto body = nlohmann::json::parse(got.body());
  EXPECT_EQ(body["outputs"][0]["data"].size(), size_t{kEchoRows} * 13);
}

// The echo answer began and the connection was cut short of its end.
void expect_cut_echo_answer(const Received& got) {
  ASSERT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.bytes.substr(0, 200);
  EXPECT_TRUE(got.closed) << "still open after " << got.bytes.size() << " bytes";
  EXPECT_GT(got.expected(), kFastPart);
  EXPECT_LT(got.bytes.size(), got.expected());
}

// ---- The rows
// ------------------------------------------------------------------------------------

// Trees that are all leaves, under MAX over an input declared [-1, 0] and weighted in a model that
// declares no inputs: `[n, 0]` rows are answered, n rows of the leaves' value, on every walk.
void check_rows_of_no_columns(ServerProcess& server, Transport transport) {
  struct Model {
    const char* name;
    float answer;
  };
  for (const Model& model : {Model{"leaf_max", 4}, Model{"leaf_weighted", 0}}) {
    for (const int rows : {1, 7, 8, 300}) {
      SCOPED_TRACE(std::string(model.name) + ", " + std::to_string(rows) + " rows");
      Answer answer = infer(server, transport, model.name, "x", rows, 0, "0");
      ASSERT_EQ(answer.status, 200) << answer.message;
      EXPECT_EQ(answer.shapes["y"], (std::vector<int64_t>{rows, 1}));
      EXPECT_EQ(answer.outputs["y"], std::vector<float>(static_cast<size_t>(rows), model.answer));
    }
  }
  EXPECT_TRUE(server.running());
}

// A reader at twice the floor for three limits while the server still has more of the answer
// than the kernel takes: it keeps its connection, and the whole answer arrives.
void check_slow_reader(ServerProcess& server, Transport) {
  expect_whole_echo_answer(
      read_echo(server.rest_port(),
                {{kFastPart, 0}, {kFastPart + taken_over_limits(2 * kFloor, 3), 2 * kFloor}}));
}

// A reader that stops is cut within two limits of its last step (the window reaches back to it),
// and the server goes on answering.
void check_stopped_reader(ServerProcess& server, Transport) {
  expect_cut_echo_answer(read_echo(
      server.rest_port(),
      {{kFastPart, 0}, {std::string::npos, 0, std::chrono::milliseconds(3 * kReaderLimitMs)}}));
  EXPECT_EQ(post_infer(server.rest_port(), "echo", echo_body(1)).status, 200);
}

// Readers whose receive buffers are as small as the kernel makes them, so that every few bytes
// they take count as progress, at once: the one at twice the floor gets its whole answer; the one
// at half the floor, and the one that takes a few bytes at a time (300 B/s), are cut.
void check_readers_with_tiny_buffers(ServerProcess& server, Transport) {
  struct Reader {
    const char* name;
    double rate;
    bool whole;
  };
  const std::vector<Reader> readers = {
      {"twice the floor", 2 * kFloor, true},
      {"half the floor", kFloor / 2, false},
      {"300 B/s", 300, false},
  };
  std::vector<Received> got(readers.size());
  std::vector<std::thread> clients;
  for (size_t k = 0; k < readers.size(); ++k) {
    clients.emplace_back([&, k] {
      // Three limits at its rate, then (when it is still served) as fast as it can.
      const size_t slow_end = kFastPart + taken_over_limits(readers[k].rate, 3);
      got[k] = read_echo(server.rest_port(), {{kFastPart, 0}, {slow_end, readers[k].rate}},
                         kTinyReceiveBuffer);
    });
  }
  for (std::thread& client : clients) client.join();
  for (size_t k = 0; k < readers.size(); ++k) {
    SCOPED_TRACE(readers[k].name);
    if (readers[k].whole) {
      expect_whole_echo_answer(got[k]);
    } else {
      expect_cut_echo_answer(got[k]);
    }
  }
  EXPECT_EQ(post_infer(server.rest_port(), "echo", echo_body(1)).status, 200);
}

// A one-hot encoder over 4,096 categories: each row's answer is 16 KiB, whatever the request
// brings.
fs::path one_hot_model(const fs::path& scratch) {
  std::string categories;
  for (int k = 0; k < 4096; ++k) categories += (k ? ", " : "") + std::to_string(k);
  const std::string text =
      "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
      "outputs { name: \"hot\" type { dtype: FLOAT32 shape: [-1, 4096] } }\n"
      "nodes { name: \"ohe\" domain: \"zyvo.feature\" op: \"OneHotEncoder\"\n"
      "  inputs { name { value: \"x\" } } outputs { name: \"hot\" }\n"
      "  attributes { name: \"categories\" tensor { type { dtype: FLOAT32 shape: [4096] }\n"
      "    float32_data { values: [" +
      categories + "] } } } }\n";
  return encoded_model(text, scratch / "one_hot.zyvo");
}

// A faulty key after the budget: the budget is read and applied (a request whose answer alone
// passes 16 MiB is refused naming it), the line names the faulty key, and the rest is served.
void check_faulty_key_keeps_the_budget(ServerProcess& server, Transport transport) {
  EXPECT_NE(server.err().find("\"rest_write_timeout_ms\" and the keys read after it keep their "
                              "defaults (log_level, server_name, server_version, model_configs)"),
            std::string::npos)
      << server.err();
  const Answer refused = infer(server, transport, "one_hot", "x", 1100, 1, "3");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.message.find("whole working-memory budget of 16777216 bytes"),
            std::string::npos)
      << refused.message;
  Answer answered = infer(server, transport, "one_hot", "x", 2, 1, "3");
  ASSERT_EQ(answered.status, 200) << answered.message;
  EXPECT_EQ(answered.shapes["hot"], (std::vector<int64_t>{2, 4096}));
}

// Large requests at once against a budget of 64 MiB: each is answered, or refused 503 naming the
// budget while the others hold it (400 when it alone needs more than all of it), and the server's
// peak resident memory stays within what it held idle + the budget + a slack: its bodies and
// messages are held from the moment they are read, the parser's index of a body while it is
// decoded, the decoded inputs while they wait and are predicted, the answers until they are sent.
// REST's slack is fixed (measured on 64 requests: 7 to 8 MB); gRPC's adds what the library has
// received whole and not yet handed to a handler, which grows with the calls arriving at once
// (measured: 36 to 76 MB on 64 calls of 3.9 MB). Before bodies and waiting inputs were held, the
// same requests took 169 to 172 MB (REST) and 110 to 410 MB (gRPC) beyond the idle server and the
// budget.
constexpr int kBudgetMiB = 64;
constexpr uint64_t kRestSlack = uint64_t{64} << 20;
constexpr uint64_t kGrpcSlack = uint64_t{128} << 20;
constexpr int kConcurrentRequests = 64;
// A 7 MB REST body; a gRPC message of 3.9 MB, within the library's 4 MiB.
constexpr int kRestBodyRows = 134000;
constexpr int kGrpcMessageRows = 75000;

void check_memory_under_large_requests(ServerProcess& server, Transport transport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's redzones and quarantine keep freed memory resident";
#endif
  const int rows = transport == Transport::kRest ? kRestBodyRows : kGrpcMessageRows;
  const std::string pid = std::to_string(server.pid());
  const std::string status_path = "/proc/" + pid + "/status";
  // Warmed up: the code, the allocator's arenas and the buffers kept for large bodies are in
  // place before the peak is reset.
  const Request large = request_of("echo", "x", rows, 13, "1.1");
  ASSERT_EQ(ask(server, transport, "echo", large).status, 200);
  zyvo::rt::testing::reset_peak(pid);
  const uint64_t before = zyvo::rt::testing::status_bytes(status_path, "VmRSS:");

  std::vector<Answer> answers(kConcurrentRequests);
  std::vector<std::thread> clients;
  for (Answer& answer : answers) {
    clients.emplace_back([&, &answer = answer] {
      answer = ask(server, transport, "echo", large);
      answer.outputs.clear();  // the answers are not what this row measures
    });
  }
  for (std::thread& client : clients) client.join();
  const uint64_t peak = zyvo::rt::testing::status_bytes(status_path, "VmHWM:");

  int answered = 0;
  for (const Answer& answer : answers) {
    if (answer.status == 200) {
      ++answered;
      continue;
    }
    EXPECT_TRUE(answer.status == 503 || answer.status == 400) << answer.status << answer.message;
    EXPECT_NE(answer.message.find("working-memory budget of 67108864 bytes"), std::string::npos)
        << answer.message;
  }
  EXPECT_GE(answered, 1);
  // Every refusal counts as an error, the warm-up and the answers as successes.
  const std::string metrics = metrics_text(server.rest_port());
  // (A counter not yet written is absent: -1.)
  EXPECT_EQ(std::max(0.0, metric(metrics, R"(zyvo_requests_total{model="echo",status="error"})")),
            kConcurrentRequests - answered);
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="echo",status="success"})"), answered + 1);
  std::cout << transport_name(transport) << ": peak " << (peak - before) / 1000000
            << " MB beyond the idle server, budget " << (uint64_t{kBudgetMiB} << 20) / 1000000
            << " MB, " << answered << " of " << kConcurrentRequests << " answered\n";
  const uint64_t slack = transport == Transport::kRest ? kRestSlack : kGrpcSlack;
  EXPECT_LT(peak - before, (uint64_t{kBudgetMiB} << 20) + slack)
      << "peak " << peak << ", before " << before << ", " << answered << " answered";
  EXPECT_EQ(infer(server, transport, "echo", "x", 2, 13, "1.1").status, 200);
}

// Bodies the budget of 16 MiB cannot hold alone, however they come: of declared length (refused
// from its headers), chunked (refused as it grows past the budget, the rest read and dropped),
// and one that waits for "100 Continue" (refused before it is sent). Each is answered 400 naming
// the budget and counted as an error; the next request on the server is answered.
void check_bodies_past_the_budget(ServerProcess& server, Transport) {
  const int port = server.rest_port();
  const std::string body = echo_body(350000);  // 18.2 MB
  std::string chunked =
      "POST /v2/models/echo/infer HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kChunk = size_t{1} << 20;
  for (size_t at = 0; at < body.size(); at += kChunk) {
    const std::string piece = body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const ContinueExchange waiting =
      expect_continue_post(port, "/v2/models/echo/infer", body, body.size());
  EXPECT_TRUE(waiting.interim.empty()) << waiting.interim;
  EXPECT_FALSE(waiting.body_sent);
  const std::vector<std::pair<std::string, HttpResponse>> refused = {
      {"of declared length", post_infer(port, "echo", body)},
      {"chunked", parse_http_response(raw_exchange(port, chunked, 30s))},
      {"waiting for 100 Continue", waiting.response},
  };
  for (const auto& [how, response] : refused) {
    SCOPED_TRACE(how);
    EXPECT_EQ(response.status, 400) << response.body.substr(0, 300);
    EXPECT_NE(error_message(response).find("more than the server's whole working-memory budget "
                                           "of 16777216 bytes"),
              std::string::npos)
        << response.body;
  }
  EXPECT_EQ(metric(metrics_text(port), R"(zyvo_requests_total{model="echo",status="error"})"), 3);
  EXPECT_EQ(post_infer(port, "echo", echo_body(2)).status, 200);
}

// Bodies past the size limit of 64 MiB, however large, are answered 413 without being read on:
// one that declares 200 MiB from its head (sent as it is, and asking "100 Continue"), a chunked
// one as it grows past the limit. The server takes a few MB of the first and at most the limit
// and its buffers of the second, closes the connection after its answer, and goes on serving.
void check_bodies_past_the_size_limit(ServerProcess& server, Transport) {
  const int port = server.rest_port();
  constexpr size_t kLimit = size_t{64} << 20;
  const std::string refusal = "request body larger than 67108864 bytes";
  const UnfinishedPost declared = post_as_taken(port, "/v2/models/echo/infer", 200 << 20, false);
  EXPECT_EQ(declared.response.status, 413) << declared.response.body;
  EXPECT_EQ(error_message(declared.response), refusal);
  EXPECT_LT(declared.body_sent, kLimit) << "the server read the body on";
  const UnfinishedPost chunked = post_as_taken(port, "/v2/models/echo/infer", 200 << 20, true);
  EXPECT_EQ(chunked.response.status, 413) << chunked.response.body;
  EXPECT_EQ(error_message(chunked.response), refusal);
  EXPECT_LT(chunked.body_sent, kLimit + (size_t{16} << 20)) << "the server read the body on";
  const ContinueExchange waiting =
      expect_continue_post(port, "/v2/models/echo/infer", "", 200 << 20);
  EXPECT_TRUE(waiting.interim.empty()) << waiting.interim;
  EXPECT_FALSE(waiting.body_sent);
  EXPECT_EQ(waiting.response.status, 413);
  EXPECT_EQ(post_infer(port, "echo", echo_body(2)).status, 200);
}

// The gRPC rows: the limit, and a budget of 24 MiB, which the echo call of kGrpcMessageRows
// (3.9 MB) needs 19.5 MB of while its response is made, and 11.7 MB of while the response waits
// to be taken (the request, and the response with the library's copy of it): a REST echo answer of
// kEchoRows (16.9 MB while its text is written) fits it only without the call.
constexpr int kGrpcLimitMs = 6000;
constexpr int kGrpcBudgetMiB = 24;

std::string unread_grpc_config() {
  return R"({"rest_threads": 2, "working_memory_budget_mb": )" + std::to_string(kGrpcBudgetMiB) +
         R"(, "rest_write_timeout_ms": )" + std::to_string(kGrpcLimitMs) + "}";
}

// A gRPC client whose connection takes the start of its answer and then nothing (through a relay
// that stops reading): the connection is cut within the limit and the call's memory goes back to
// the budget. While it waits, a REST request that fits the budget only without it is refused 503;
// after the limit the same request is answered; and the client, once its relay reads on, finds
// its connection gone short of the answer.
void check_unread_grpc_answer(ServerProcess& server, Transport) {
  constexpr size_t kStart = 16 * 1024;
  PacedRelay relay(
      server.grpc_port(),
      {{kStart, 0}, {std::string::npos, 0, std::chrono::milliseconds(2 * kGrpcLimitMs)}},
      kTinyReceiveBuffer);
  const Request large = request_of("echo", "x", kGrpcMessageRows, 13, "1.1");
  Answer unread;
  std::atomic<bool> answered{false};
  std::thread client([&] {
    unread = grpc_answer_at(relay.port(), large.message, 60s);
    answered = true;
  });
  const auto asked = std::chrono::steady_clock::now();
  while (relay.taken() < kStart && !answered && std::chrono::steady_clock::now() < asked + 30s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto answer_started = std::chrono::steady_clock::now();
  if (relay.taken() < kStart) {
    relay.close();
    client.join();
    FAIL() << "the answer never started: " << unread.status << " " << unread.message;
  }
  const std::string fitting = echo_body(kEchoRows);
  const HttpResponse beside = post_infer(server.rest_port(), "echo", fitting);
  EXPECT_EQ(beside.status, 503) << beside.body.substr(0, 300);
  // The limit, the watch's tick and a margin.
  std::this_thread::sleep_until(answer_started + std::chrono::milliseconds(kGrpcLimitMs * 3 / 2));
  const HttpResponse after = post_infer(server.rest_port(), "echo", fitting);
  EXPECT_EQ(after.status, 200) << after.body.substr(0, 300);
  client.join();
  EXPECT_EQ(unread.code, grpc::StatusCode::UNAVAILABLE) << unread.message;
  EXPECT_LT(relay.taken(), large.message.ByteSizeLong());
  EXPECT_TRUE(server.running());
}

// A gRPC client whose connection takes its answer at twice the floor for three limits, on a
// receive buffer as small as the kernel makes it, gets the whole answer.
void check_grpc_reader_at_twice_the_floor(ServerProcess& server, Transport) {
  constexpr size_t kFast = 1'000'000;
  PacedRelay relay(server.grpc_port(),
                   {{kFast, 0}, {kFast + taken_over_limits(2 * kFloor, 3), 2 * kFloor}},
                   kTinyReceiveBuffer);
  const Request large = request_of("echo", "x", kGrpcMessageRows, 13, "1.1");
  const Answer answer = grpc_answer_at(relay.port(), large.message, 120s);
  ASSERT_EQ(answer.status, 200) << answer.message;
  EXPECT_EQ(answer.outputs.at("x"), std::vector<float>(size_t{kGrpcMessageRows} * 13, 1.1f));
}

// A GradientBoostingRegressor whose 120 trees are weighted by the learning rate: every answer is
// the fitting library's raw prediction, checked in as its table, to the bit (each weighted
// contribution rounded before it is added), for all rows at once and for rows alone.
void check_weighted_trees(ServerProcess& server, Transport transport) {
  const zyvo_reference::ReferenceTable table =
      zyvo_reference::read_reference_table("gradient_boosting_regressor");
  const size_t y = table.block("y").at(0);
  const std::vector<size_t> x = table.block("x");
  const int cols = static_cast<int>(x.size());
  ASSERT_GT(table.rows.size(), 20u);
  const auto rows_from = [&](size_t first, size_t count) {
    std::vector<float> values;
    for (size_t r = first; r < first + count; ++r) {
      for (const size_t c : x) values.push_back(static_cast<float>(table.rows[r][c]));
    }
    return values;
  };
  const size_t all = table.rows.size();
  Answer batch = ask(server, transport, "gbr",
                     request_of_values("gbr", "x", static_cast<int>(all), cols, rows_from(0, all)));
  ASSERT_EQ(batch.status, 200) << batch.message;
  ASSERT_EQ(batch.doubles["y"].size(), all);
  for (size_t r = 0; r < all; ++r) {
    const double want = table.rows[r][y];
    EXPECT_EQ(std::memcmp(&batch.doubles["y"][r], &want, sizeof want), 0)
        << "row " << r << ": " << batch.doubles["y"][r] << " against " << want;
  }
  for (size_t r = 0; r < 20; ++r) {
    Answer one =
        ask(server, transport, "gbr", request_of_values("gbr", "x", 1, cols, rows_from(r, 1)));
    ASSERT_EQ(one.status, 200) << one.message;
    ASSERT_EQ(one.doubles["y"].size(), 1u);
    const double want = table.rows[r][y];
    EXPECT_EQ(std::memcmp(&one.doubles["y"][0], &want, sizeof want), 0) << "row " << r << " alone";
  }
}

// A boosted sum of 240 trees: large enough that one row's trees are shared out over a pool of
// two workers or more.
constexpr int kBoostedTrees = 240;
constexpr int kBoostedFeatures = 8;
constexpr int kOneRowRequests = 400;

fs::path boosted_sum_model(const fs::path& scratch) {
  const zyvo::ZYVOModel model =
      zyvo::rt::testing::random_forest(kBoostedTrees, 6, kBoostedFeatures, 20261217);
  const fs::path path = scratch / "boosted.zyvo";
  std::ofstream out(path, std::ios::binary);
  model.SerializeToOstream(&out);
  return path;
}

std::map<std::string, fs::path> boosted_models(const fs::path& scratch) {
  return {{"boosted.zyvo", boosted_sum_model(scratch)}};
}

// 400 rows sent one request each: on one model thread, on four (the trees of one row shared out
// over the pool) and on a batching server whose requests are merged, every answer has the bits of
// the same row on one thread, and of that row in one request of all 400.
void check_one_row_answers_on_every_pool(ServerProcess& server, Transport transport) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);
  std::vector<float> x(size_t{kOneRowRequests} * kBoostedFeatures);
  for (float& v : x) v = value(random);
  const auto row = [&](int r) {
    return std::vector<float>(x.begin() + r * kBoostedFeatures,
                              x.begin() + (r + 1) * kBoostedFeatures);
  };
  const auto one_row = [&](ServerProcess& on, int r) {
    return ask(on, transport, "boosted",
               request_of_values("boosted", "x", 1, kBoostedFeatures, row(r)));
  };
  Answer batch = ask(server, transport, "boosted",
                     request_of_values("boosted", "x", kOneRowRequests, kBoostedFeatures, x));
  ASSERT_EQ(batch.status, 200) << batch.message;
  std::vector<float> alone(kOneRowRequests);
  for (int r = 0; r < kOneRowRequests; ++r) {
    Answer a = one_row(server, r);
    ASSERT_EQ(a.status, 200) << a.message;
    alone[static_cast<size_t>(r)] = a.outputs["y"].at(0);
  }
  EXPECT_EQ(std::memcmp(alone.data(), batch.outputs["y"].data(), alone.size() * sizeof(float)), 0)
      << "one thread: rows alone against the batch";

  const fs::path scratch =
      fs::path(::testing::TempDir()) / ("one_row_pools_" + std::string(transport_name(transport)) +
                                        "_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  auto pooled = start_server(R"({"model_n_threads": 4})", boosted_models(scratch));
  auto merging = start_server(
      R"({"model_n_threads": 2, "batching_enabled": true, "max_batch_size": 32,
          "batch_timeout_ms": 5, "rest_threads": 8})",
      boosted_models(scratch));
  fs::remove_all(scratch);
  ASSERT_TRUE(pooled);
  ASSERT_TRUE(merging);
  for (int r = 0; r < kOneRowRequests; ++r) {
    Answer a = one_row(*pooled, r);
    ASSERT_EQ(a.status, 200) << a.message;
    EXPECT_EQ(std::memcmp(&a.outputs["y"].at(0), &alone[static_cast<size_t>(r)], sizeof(float)), 0)
        << "row " << r << " on four threads: " << a.outputs["y"][0] << " against "
        << alone[static_cast<size_t>(r)];
  }
  // Eight clients at once, so that the batcher merges their rows.
  constexpr int kClients = 8;
  std::vector<Answer> merged(kOneRowRequests);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = c; r < kOneRowRequests; r += kClients)
        merged[static_cast<size_t>(r)] = one_row(*merging, r);
    });
  }
  for (std::thread& client : clients) client.join();
  // Merged indeed: fewer batches than requests.
  const double batches =
      metric(metrics_text(merging->rest_port()), R"(zyvo_batch_size_count{model="boosted"})");
  EXPECT_GT(batches, 0);
  EXPECT_LT(batches, kOneRowRequests);
  for (int r = 0; r < kOneRowRequests; ++r) {
    const Answer& a = merged[static_cast<size_t>(r)];
    ASSERT_EQ(a.status, 200) << a.message;
    ASSERT_EQ(a.outputs.at("y").size(), 1u);
    EXPECT_EQ(std::memcmp(&a.outputs.at("y")[0], &alone[static_cast<size_t>(r)], sizeof(float)), 0)
        << "row " << r << " merged: " << a.outputs.at("y")[0] << " against "
        << alone[static_cast<size_t>(r)];
  }
}

// The one-hot over 4,096 categories under a budget of 32 MiB, on one model thread and on four:
// 600 rows (a few blocks of rows, shared out over the pool on four) are answered with the same
// bits, and 2,200 rows, whose answer alone passes the budget, get the same 400 naming it.
constexpr int kVerdictBudgetMiB = 32;

std::string verdict_config(int threads) {
  return R"({"working_memory_budget_mb": )" + std::to_string(kVerdictBudgetMiB) +
         R"(, "model_n_threads": )" + std::to_string(threads) + "}";
}

void check_whole_budget_verdict_on_every_pool(ServerProcess& server, Transport transport) {
  const fs::path scratch =
      fs::path(::testing::TempDir()) / ("verdict_pools_" + std::string(transport_name(transport)) +
                                        "_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  auto pooled = start_server(verdict_config(4), {{"one_hot.zyvo", one_hot_model(scratch)}});
  fs::remove_all(scratch);
  ASSERT_TRUE(pooled);
  const Answer answered = infer(server, transport, "one_hot", "x", 600, 1, "3");
  ASSERT_EQ(answered.status, 200) << answered.message;
  const Answer refused = infer(server, transport, "one_hot", "x", 2200, 1, "3");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.message.find("more than the server's whole working-memory budget of 33554432 "
                                 "bytes"),
            std::string::npos)
      << refused.message;
  const Answer answered_on_four = infer(*pooled, transport, "one_hot", "x", 600, 1, "3");
  ASSERT_EQ(answered_on_four.status, 200) << answered_on_four.message;
  ASSERT_EQ(answered.outputs.count("hot"), 1u);
  EXPECT_EQ(answered_on_four.outputs.at("hot"), answered.outputs.at("hot"));
  const Answer refused_on_four = infer(*pooled, transport, "one_hot", "x", 2200, 1, "3");
  EXPECT_EQ(refused_on_four.status, refused.status);
  EXPECT_EQ(refused_on_four.message, refused.message);
}

// Powers 0 to 7 of one column: each row's answer is 32 bytes from the 4 its request brings.
fs::path powers_model(const fs::path& scratch) {
  const std::string text =
      "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 1] } }\n"
      "outputs { name: \"powers\" type { dtype: FLOAT32 shape: [-1, 8] } }\n"
      "nodes { name: \"powers\" domain: \"zyvo.feature\" op: \"PolynomialFeatures\"\n"
      "  inputs { name { value: \"x\" } } outputs { name: \"powers\" }\n"
      "  attributes { name: \"powers\" tensor { type { dtype: FLOAT32 shape: [8, 1] }\n"
      "    float32_data { values: [0, 1, 2, 3, 4, 5, 6, 7] } } } }\n";
  return encoded_model(text, scratch / "powers.zyvo");
}

// 440,000 rows under 16 MiB: the prediction's inputs and answer (15.8 MB) fit the budget, but
// not beside the 1.8 MB gRPC message they were read from, which the call holds until it is
// done; nor does the REST answer's text. No wait can make room for what the request itself
// holds, so it is refused 400 at once, naming the budget, never 503 after a wait.
void check_need_near_the_whole_budget(ServerProcess& server, Transport transport) {
  const Answer refused = infer(server, transport, "powers", "x", 440000, 1, "3");
  EXPECT_EQ(refused.status, 400) << refused.message;
  EXPECT_NE(refused.message.find("more than the server's whole working-memory budget of 16777216 "
                                 "bytes"),
            std::string::npos)
      << refused.message;
  const Answer answered = infer(server, transport, "powers", "x", 3, 1, "3");
  ASSERT_EQ(answered.status, 200) << answered.message;
  EXPECT_EQ(answered.outputs.at("powers").at(7), 2187.0F);
}

const std::vector<EdgeRow>& edge_rows() {
  static const std::vector<EdgeRow> rows = {
      {"RowsOfNoColumns",
       "{}",
       [](const fs::path&) {
         return std::map<std::string, fs::path>{
             {"leaf_max.zyvo", fixture_model("e2e/leaf_trees_max")},
             {"leaf_weighted.zyvo", fixture_model("e2e/leaf_trees_weighted")}};
       },
       {Transport::kRest, Transport::kGrpc},
       check_rows_of_no_columns},
      {"SlowReader", reader_config(), echo_model, {Transport::kRest}, check_slow_reader},
      {"StoppedReader", reader_config(), echo_model, {Transport::kRest}, check_stopped_reader},
      {"ReadersWithTinyBuffers",
       reader_config(),
       echo_model,
       {Transport::kRest},
       check_readers_with_tiny_buffers},
      {"UnreadGrpcAnswer",
       unread_grpc_config(),
       echo_model,
       {Transport::kGrpc},
       check_unread_grpc_answer},
      {"GrpcReaderAtTwiceTheFloor",
       reader_config(),
       echo_model,
       {Transport::kGrpc},
       check_grpc_reader_at_twice_the_floor},
      {"MemoryUnderLargeRequests",
       R"({"working_memory_budget_mb": )" + std::to_string(kBudgetMiB) + "}",
       echo_model,
       {Transport::kRest, Transport::kGrpc},
       check_memory_under_large_requests},
      {"BodiesPastTheBudget",
       R"({"working_memory_budget_mb": 16})",
       echo_model,
       {Transport::kRest},
       check_bodies_past_the_budget},
      {"BodiesPastTheSizeLimit",
       "{}",
       echo_model,
       {Transport::kRest},
       check_bodies_past_the_size_limit},
      {"FaultyKeyKeepsTheBudget",
       R"({"working_memory_budget_mb":16,"rest_write_timeout_ms":"x"})",
       [](const fs::path& scratch) {
         return std::map<std::string, fs::path>{{"one_hot.zyvo", one_hot_model(scratch)}};
       },
       {Transport::kRest, Transport::kGrpc},
       check_faulty_key_keeps_the_budget},
      {"WeightedTreesAsTheFittingLibrary",
       "{}",
       [](const fs::path&) {
         return std::map<std::string, fs::path>{
             {"gbr.zyvo", fixture_model("reference/gradient_boosting_regressor")}};
       },
       {Transport::kRest, Transport::kGrpc},
       check_weighted_trees},
      {"OneRowAnswersOnEveryPool",
       R"({"model_n_threads": 1})",
       boosted_models,
       {Transport::kRest, Transport::kGrpc},
       check_one_row_answers_on_every_pool},
      {"WholeBudgetVerdictOnEveryPool",
       verdict_config(1),
       [](const fs::path& scratch) {
         return std::map<std::string, fs::path>{{"one_hot.zyvo", one_hot_model(scratch)}};
       },
       {Transport::kRest, Transport::kGrpc},
       check_whole_budget_verdict_on_every_pool},
      {"NeedNearTheWholeBudget",
       R"({"working_memory_budget_mb": 16})",
       [](const fs::path& scratch) {
         return std::map<std::string, fs::path>{{"powers.zyvo", powers_model(scratch)}};
       },
       {Transport::kRest, Transport::kGrpc},
       check_need_near_the_whole_budget},
  };
  return rows;
}

class ServingEdge : public ::testing::Test {
 public:
  ServingEdge(const EdgeRow& row, Transport transport) : row_(row), transport_(transport) {}

  void TestBody() override {
    const fs::path scratch = fs::path(::testing::TempDir()) /
                             ("serving_edges_" + row_.name + "_" + transport_name(transport_) +
                              "_" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    auto server = start_server(row_.config, row_.models(scratch));
    fs::remove_all(scratch);
    ASSERT_TRUE(server);
    row_.check(*server, transport_);
  }

 private:
  const EdgeRow& row_;
  Transport transport_;
};

const bool kRegistered = [] {
  for (const EdgeRow& row : edge_rows()) {
    for (const Transport transport : row.transports) {
      const std::string suite = "ServingEdges_" + row.name + "_" + transport_name(transport);
      ::testing::RegisterTest(
          suite.c_str(), "Edge", nullptr, nullptr, __FILE__, __LINE__,
          [&row, transport]() -> ::testing::Test* { return new ServingEdge(row, transport); });
    }
  }
  return true;
}();

}  // namespace
}  // namespace serving_edges_test
}  // namespace zyvo_e2e
