// A client that asks "Expect: 100-continue" before it sends its body, through a real server: an
// interim 100 and then the answer when the request will be taken; its final status at once, no
// body read and the connection closed, when it is refused before the body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace rest_expect_continue_test {
namespace {

constexpr size_t kLimit = size_t{64} << 20;

class RestExpectContinueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server(R"({"rest_threads": 2, "grpc_threads": 2})", standard_models());
    ASSERT_TRUE(server_);
  }

  ContinueExchange post(const std::string& target, const std::string& body) {
    return expect_continue_post(server_->rest_port(), target, body, body.size());
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RestExpectContinueTest, AnAcceptedRequestHearsContinueThenItsAnswer) {
  const std::string body = infer_body("x", 2, 2, {0, 0, 2, 2});
  for (const std::string target :
       {"/v2/models/regressor/infer", "/v2/models/regressor/versions/1/infer"}) {
    SCOPED_TRACE(target);
    const ContinueExchange exchange = post(target, body);
    EXPECT_EQ(exchange.interim, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(exchange.body_sent);
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_EQ(exchange.response.body,
              R"({"model_name":"regressor","outputs":[{"data":[11.5,12.25],"datatype":"FP32",)"
              R"("name":"y","shape":[2,1]}]})");
    EXPECT_NE(exchange.response.header("connection"), "close");
  }
  // A refusal that needs the body comes after it, as for any request.
  const ContinueExchange bad = post("/v2/models/regressor/infer", R"({"inputs": 5})");
  EXPECT_EQ(bad.interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(bad.response.status, 400);
  EXPECT_EQ(bad.response.body, R"({"error":"'inputs' must be an array"})");
}

TEST_F(RestExpectContinueTest, ARefusedRequestHearsItsFinalStatusBeforeItsBody) {
  struct Case {
    std::string target;
    size_t content_length;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/nowhere", 20, 404, R"({"error":"not found"})"},
      {"/v2/health/live", 20, 405, R"({"error":"method not allowed"})"},
      {"/v2/models/regressor/infer", kLimit + 1, 413,
       R"({"error":"request body larger than 67108864 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ContinueExchange exchange = expect_continue_post(
        server_->rest_port(), c.target, std::string(c.content_length, ' '), c.content_length);
    EXPECT_EQ(exchange.interim, "");
    EXPECT_FALSE(exchange.body_sent);
    EXPECT_EQ(exchange.response.status, c.status);
    EXPECT_EQ(exchange.response.body, c.body);
    EXPECT_EQ(exchange.response.header("connection"), "close");
  }
  // The server goes on.
  EXPECT_EQ(http_get(server_->rest_port(), "/v2/health/live").status, 200);
}

}  // namespace
}  // namespace rest_expect_continue_test
}  // namespace zyvo_e2e
