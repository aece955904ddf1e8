// Concurrent clients of a real server with batching on, asking models whose answer for one row
// depends on the rest of its request: a MapValues whose keys and values come with the request,
// and Reshape to [1] and to [2, -1]. Each answer under load equals that request's answer alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace request_isolation_test {
namespace {

constexpr int kClients = 12;
constexpr int kRounds = 3;

nlohmann::json fp32_input(const std::string& name, int rows, int cols, std::vector<float> data) {
  return {{"name", name}, {"datatype", "FP32"}, {"shape", {rows, cols}}, {"data", data}};
}

std::string body_of(const std::vector<nlohmann::json>& inputs) {
  return nlohmann::json{{"inputs", inputs}}.dump();
}

// Client c's x: 1 to 4 rows of `cols` columns, every element its own (c, row, column).
std::vector<float> elements_of(int c, int rows, int cols) {
  std::vector<float> data;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < cols; ++k) data.push_back(static_cast<float>(100 * c + 10 * r + k));
  }
  return data;
}

// The encoded tests/e2e/models/<name>.pbtxt.
std::filesystem::path request_model(const std::string& name) {
  return std::filesystem::path(ZYVO_BINARY_DIR) / "e2e" / "request_models" / (name + ".zyvo");
}

struct Request {
  std::string model;
  std::string body;
};

// Per client, one request to each model, with values no other client sends.
std::vector<Request> requests_of(int c) {
  const int rows = 1 + c % 4;
  std::vector<float> x(static_cast<size_t>(rows), static_cast<float>(c));
  // Every input has the request's rows; each row of the tables says: key c maps to 1000 + c and
  // c + 1 to -1, so another client's x meets no key.
  std::vector<float> keys, values;
  for (int r = 0; r < rows; ++r) {
    keys.insert(keys.end(), {static_cast<float>(c), static_cast<float>(c + 1)});
    values.insert(values.end(), {static_cast<float>(1000 + c), -1.0f});
  }
  const std::string tables =
      body_of({fp32_input("x", rows, 1, x), fp32_input("keys", rows, 2, keys),
               fp32_input("values", rows, 2, values)});
  // Reshape to [2, -1] needs an even element count: always so with 4 columns.
  const std::string wide = body_of({fp32_input("x", rows, 4, elements_of(c, rows, 4))});
  return {{"map_request_tables", tables}, {"reshape_flat", wide}, {"reshape_two_rows", wide}};
}

TEST(RequestIsolationTest, EveryAnswerUnderBatchingIsTheRequestsAnswerAlone) {
  // A window long enough that concurrent requests meet in one queue.
  auto server = start_server(
      R"({"rest_threads": 4, "batching_enabled": true, "max_batch_size": 32,
          "batch_timeout_ms": 20, "inference_timeout_ms": 60000})",
      {{"map_request_tables.zyvo", request_model("map_request_tables")},
       {"reshape_flat.zyvo", request_model("reshape_flat")},
       {"reshape_two_rows.zyvo", request_model("reshape_two_rows")}});
  ASSERT_TRUE(server);
  const int port = server->rest_port();

  std::vector<std::vector<Request>> requests;
  std::vector<std::vector<nlohmann::json>> alone(kClients);
  for (int c = 0; c < kClients; ++c) {
    requests.push_back(requests_of(c));
    for (const Request& request : requests[c]) {
      const HttpResponse answer = post_infer(port, request.model, request.body);
      ASSERT_EQ(answer.status, 200) << request.model << ": " << answer.body;
      alone[c].push_back(nlohmann::json::parse(answer.body));
    }
  }
  // What each model answers alone, so that a wrong answer cannot also be the expected one.
  EXPECT_EQ(output_named(alone[5][0], "y")["data"], nlohmann::json({1005.0, 1005.0}));
  EXPECT_EQ(output_named(alone[5][1], "y")["data"], nlohmann::json({500.0, 501.0}));
  EXPECT_EQ(output_named(alone[5][2], "y")["shape"], nlohmann::json({2, 4}));

  std::vector<std::vector<std::vector<HttpResponse>>> answers(
      kClients, std::vector<std::vector<HttpResponse>>(kRounds));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        // Each round in another order, so that different models' requests meet.
        for (size_t k = 0; k < requests[c].size(); ++k) {
          const Request& request = requests[c][(k + c + round) % requests[c].size()];
          answers[c][round].push_back(post_infer(port, request.model, request.body));
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();

  for (int c = 0; c < kClients; ++c) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t k = 0; k < requests[c].size(); ++k) {
        const size_t which = (k + c + round) % requests[c].size();
        const HttpResponse& answer = answers[c][round][k];
        SCOPED_TRACE("client " + std::to_string(c) + ", round " + std::to_string(round) + ", " +
                     requests[c][which].model);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(nlohmann::json::parse(answer.body), alone[c][which]);
      }
    }
  }
}

}  // namespace
}  // namespace request_isolation_test
}  // namespace zyvo_e2e
