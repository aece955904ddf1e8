// The serving edges as one table: each row starts a server of its own (configuration and models)
// and checks one edge over each transport it names, REST and gRPC. Each row is a googletest suite
// of its own ("ServingEdges_<row>", one process under ctest), so that the rows' times do not add
// up in one suite; to add an edge, add a row to edge_rows().
//
// The rows: rows of no columns through trees that are all leaves, answered on every path; a
// REST reader that takes its answer at 20 KB/s keeps its connection past several write limits
// while the server has more of the answer than the kernel's buffers hold, and one that stops is
// cut after the limit; a configuration with a faulty key keeps the budget read before it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/paced_reader.h"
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
  std::string name;  // the suite is "ServingEdges_" + name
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
  std::string message;
  std::map<std::string, std::vector<float>> outputs;
  std::map<std::string, std::vector<int64_t>> shapes;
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

// One FP32 input of rows x cols, every value `value`, asked of `model` over `transport`.
Answer infer(ServerProcess& server, Transport transport, const std::string& model,
             const std::string& input, int rows, int cols, float value) {
  Answer answer;
  const std::vector<float> data(static_cast<size_t>(rows) * static_cast<size_t>(cols), value);
  if (transport == Transport::kRest) {
    const HttpResponse response =
        post_infer(server.rest_port(), model, infer_body(input, rows, cols, data));
    answer.status = response.status;
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (response.status != 200) {
      answer.message = body.is_object() ? body.value("error", response.body) : response.body;
      return answer;
    }
    for (const auto& output : body["outputs"]) {
      answer.outputs[output["name"]] = output["data"].get<std::vector<float>>();
      answer.shapes[output["name"]] = output["shape"].get<std::vector<int64_t>>();
    }
    return answer;
  }
  auto stub = grpc_stub(server.grpc_port());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  inference::ModelInferResponse response;
  const grpc::Status status =
      stub->ModelInfer(&context, fp32_request(model, "", input, rows, cols, data), &response);
  answer.status = http_status_of(status.error_code());
  answer.message = status.error_message();
  for (const auto& output : response.outputs()) {
    answer.outputs[output.name()] = fp32_output(response, output.name());
    answer.shapes[output.name()] = {output.shape().begin(), output.shape().end()};
  }
  return answer;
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
// The reader's receive buffer: the kernel opens its window again, which is all the server sees
// of the reader's progress, only once the reader has emptied most of it, so a reader takes at
// least this per limit (16 KiB, which the kernel doubles, per 2 s: 16 KB/s) to be seen moving.
constexpr int kReaderReceiveBuffer = 8 * 1024;

// The server of the reader rows: the echo model and the write limit.
std::string reader_config() {
  return R"({"rest_threads": 2, "rest_write_timeout_ms": )" + std::to_string(kReaderLimitMs) + "}";
}

std::map<std::string, fs::path> echo_model(const fs::path&) {
  return {{"echo.zyvo", fixture_model("e2e/echo_wide")}};
}

Received read_echo(int port, const std::vector<ReadStretch>& stretches) {
  const int fd =
      post_unread(port, "/v2/models/echo/infer", echo_body(kEchoRows), kReaderReceiveBuffer);
  if (fd < 0) {
    ADD_FAILURE() << "cannot send the request";
    return {};
  }
  return read_paced(fd, stretches);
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
      Answer answer = infer(server, transport, model.name, "x", rows, 0, 0);
      ASSERT_EQ(answer.status, 200) << answer.message;
      EXPECT_EQ(answer.shapes["y"], (std::vector<int64_t>{rows, 1}));
      EXPECT_EQ(answer.outputs["y"], std::vector<float>(static_cast<size_t>(rows), model.answer));
    }
  }
  EXPECT_TRUE(server.running());
}

// A reader at 20 KB/s for three limits while the server still has more of the answer than the
// kernel takes: progress, however slow, keeps the connection, and the whole answer arrives.
void check_slow_reader(ServerProcess& server, Transport) {
  const Received got =
      read_echo(server.rest_port(), {{kFastPart, 0}, {kFastPart + 3 * kReaderLimitMs * 20, 20e3}});
  ASSERT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.bytes.substr(0, 200);
  EXPECT_TRUE(got.closed);
  ASSERT_EQ(got.bytes.size(), got.expected());
  const auto body = nlohmann::json::parse(got.body());
  EXPECT_EQ(body["outputs"][0]["data"].size(), size_t{kEchoRows} * 13);
}

// A reader that stops for two limits is cut: the connection ends short of the answer, and the
// server goes on answering.
void check_stopped_reader(ServerProcess& server, Transport) {
  const Received got = read_echo(
      server.rest_port(),
      {{kFastPart, 0}, {std::string::npos, 0, std::chrono::milliseconds(2 * kReaderLimitMs)}});
  ASSERT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.bytes.substr(0, 200);
  EXPECT_TRUE(got.closed);
  EXPECT_GT(got.expected(), kFastPart);
  EXPECT_LT(got.bytes.size(), got.expected());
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
  const Answer refused = infer(server, transport, "one_hot", "x", 1100, 1, 3);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.message.find("whole working-memory budget of 16777216 bytes"),
            std::string::npos)
      << refused.message;
  Answer answered = infer(server, transport, "one_hot", "x", 2, 1, 3);
  ASSERT_EQ(answered.status, 200) << answered.message;
  EXPECT_EQ(answered.shapes["hot"], (std::vector<int64_t>{2, 4096}));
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
      {"FaultyKeyKeepsTheBudget",
       R"({"working_memory_budget_mb":16,"rest_write_timeout_ms":"x"})",
       [](const fs::path& scratch) {
         return std::map<std::string, fs::path>{{"one_hot.zyvo", one_hot_model(scratch)}};
       },
       {Transport::kRest, Transport::kGrpc},
       check_faulty_key_keeps_the_budget},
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
      ::testing::RegisterTest(
          ("ServingEdges_" + row.name).c_str(), transport_name(transport), nullptr, nullptr,
          __FILE__, __LINE__,
          [&row, transport]() -> ::testing::Test* { return new ServingEdge(row, transport); });
    }
  }
  return true;
}();

}  // namespace
}  // namespace serving_edges_test
}  // namespace zyvo_e2e
