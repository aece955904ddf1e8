// Two clients' requests merged into one batch by a real server, where the merged rows hold a row
// that one of them fails alone, or hold none, however wide their rows are together: each request
// gets the answer it gets alone, and the metrics count what was predicted.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace batch_isolation_test {
namespace {

// A request to the text pipeline with one text per row. The tokenizer's matrix has a cell per row
// of its row block and token of the block's longest row; a row whose own cells pass the block
// budget is refused, naming it.
std::string text_body(const std::vector<std::string>& rows) {
  const nlohmann::json tensor = {{"name", "text"},
                                 {"datatype", "STRING"},
                                 {"shape", {static_cast<int>(rows.size()), 1}},
                                 {"data", rows}};
  return "{\"inputs\":[" + tensor.dump() + "]}";
}

std::vector<std::string> rows_of(int count, const std::string& text) {
  return std::vector<std::string>(static_cast<size_t>(count), text);
}

std::string words(int count) {
  std::string row;
  for (int i = 0; i < count; ++i) row += "dog ";
  return row;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BatchIsolationTest, EachRequestOfAFailedMergeGetsItsOwnAnswer) {
  struct Case {
    const char* name;
    std::array<std::string, 2> bodies;
    std::array<int, 2> statuses;  // what each gets alone, and so merged too
    bool retried;                 // the merged call fails, and each request is predicted alone
  };
  const std::vector<std::string> many_short = rows_of(1000, "the cat sat");
  // 2,200,000 tokens: 70,400,000 bytes of token matrix in its row alone, past the block budget.
  const std::vector<std::string> past_the_budget = {words(2200000)};
  const Case cases[] = {
      // 1,000 short rows and one row of 3,000 words: 3,003,000 cells merged, once refused for the
      // merged input; in blocks, each block as wide as its own longest row.
      {"valid alone and together",
       {text_body(many_short), text_body({words(3000)})},
       {200, 200},
       false},
      // The first's row 1,000 is refused alone; merged, the batch fails with it, and the second,
      // predicted alone, is answered.
      {"one failing alone",
       {text_body(many_short + past_the_budget),
        text_body({"The CAT sat, the cat-sat!", "Dog dog"})},
       {400, 200},
       true},
  };
  // "text" gathers until two requests are queued (well within the long window); "text_alone" is
  // the same model without a batcher, for the answers the requests get alone.
  auto server = start_server(
      R"({"rest_threads": 4, "batching_enabled": true, "max_batch_size": 2,
          "batch_timeout_ms": 10000, "inference_timeout_ms": 60000,
          "model_configs": {"text_alone": {"max_batch_size": 1}}})",
      {{"text.zyvo", fixture_model("text/text_pipeline")},
       {"text_alone.zyvo", fixture_model("text/text_pipeline")}});
  ASSERT_TRUE(server);
  const int port = server->rest_port();
  double merges = 0, flushes = 0, flushed = 0, ok = 0, failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<HttpResponse, 2> alone, merged;
    for (size_t i = 0; i < 2; ++i) alone[i] = post_infer(port, "text_alone", c.bodies[i]);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < 2; ++i) {
      clients.emplace_back([&, i] { merged[i] = post_infer(port, "text", c.bodies[i]); });
    }
    for (std::thread& client : clients) client.join();

    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(alone[i].status, c.statuses[i]) << alone[i].body;
      EXPECT_EQ(merged[i].status, c.statuses[i]) << merged[i].body;
      if (c.statuses[i] == 200) {
        auto answer = nlohmann::json::parse(merged[i].body);
        auto expected = nlohmann::json::parse(alone[i].body);
        expected["model_name"] = "text";
        EXPECT_EQ(answer, expected);
      } else {
        EXPECT_EQ(error_message(merged[i]), error_message(alone[i]));
        EXPECT_EQ(error_message(merged[i]).rfind(
                      "zyvo.text/RegexTokenizer: the token matrix of row 1000: 70400000 bytes", 0),
                  0u)
            << error_message(merged[i]);
      }
      (c.statuses[i] == 200 ? ok : failed) += 1;
    }
    // One merged call of two requests, then, when it failed, one call per request.
    merges += 1;
    flushes += c.retried ? 3 : 1;
    flushed += c.retried ? 4 : 2;
    const std::string metrics = metrics_text(port);
    EXPECT_EQ(metric(metrics, R"(zyvo_batch_size_count{model="text"})"), flushes);
    EXPECT_EQ(metric(metrics, R"(zyvo_batch_size_sum{model="text"})"), flushed);
    EXPECT_EQ(metric(metrics, R"(zyvo_batch_size_bucket{model="text",le="1"})"), flushes - merges);
    EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="text",status="success"})"), ok);
    EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="text",status="error"})"), failed);
  }
}

}  // namespace
}  // namespace batch_isolation_test
}  // namespace zyvo_e2e
