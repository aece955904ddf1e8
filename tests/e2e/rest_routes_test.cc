// The REST routes other than inference, through a real server: health, server metadata,
// readiness, model metadata, metrics, and the answers to unknown paths, wrong methods and bodies
// over the size limit.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace rest_routes_test {
namespace {

// The content type is compared as a whole string, charset included, and for error answers as well
// as successful ones.
constexpr const char* kJson = "application/json; charset=utf-8";

class RestRoutesTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one gets its own server and no requests
  // or counters carry over. The ASSERT is fatal: when the server fails to start, the test body is
  // skipped, and so the tests use server_ without checking it.
  void SetUp() override {
    server_ = start_server(R"({"rest_threads": 2, "grpc_threads": 2})", standard_models());
    ASSERT_TRUE(server_);
  }

  HttpResponse request(const std::string& method, const std::string& target) {
    return http_request(server_->rest_port(), method, target);
  }

  std::unique_ptr<ServerProcess> server_;
};

// Filled by brace initialisation in the tables below, so the order of the fields matters.
struct Exchange {
  std::string method;
  std::string target;
  int status;
  std::string body;
};

// Runs each case through send and compares status, content type and body exactly. Bodies are
// compared as text, not as parsed JSON, so a change in key order or spacing fails too. The checks
// are EXPECTs, so one failing case does not hide those after it, and the trace says which case it
// was.
void expect_exchanges(const std::vector<Exchange>& cases,
                      const std::function<HttpResponse(const Exchange&)>& send) {
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse response = send(c);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), kJson);
    EXPECT_EQ(response.body, c.body);
  }
}

// Keys are in alphabetical order, and the text must match byte for byte.
const std::string kRegressorMetadata =
    R"({"inputs":[{"datatype":"FP32","name":"x","shape":[-1,2]}],"name":"regressor",)"
    R"("outputs":[{"datatype":"FP32","name":"y","shape":[-1,1]}],"platform":"zyvo",)"
    R"("versions":["1"]})";

TEST_F(RestRoutesTest, HealthServerMetadataAndReadiness) {
  const std::vector<Exchange> cases = {
      {"GET", "/v2/health/live", 200, "{}"},
      {"GET", "/v2/health/ready", 200, "{}"},
      {"GET", "/v2", 200,
       R"({"extensions":["model-repository"],"name":"zyvo-server","version":"0.1.0"})"},
      {"GET", "/v2/models/regressor/ready", 200, "{}"},
      {"GET", "/v2/models/regressor/versions/1/ready", 200, "{}"},
      {"GET", "/v2/models/multi/versions/10/ready", 200, "{}"},
      // Readiness never answers 404: a model or version the repository lacks is "not ready".
      {"GET", "/v2/models/absent/ready", 503, R"({"error":"model not ready"})"},
      {"GET", "/v2/models/regressor/versions/9/ready", 503, R"({"error":"model not ready"})"},
      {"GET", "/v2/models//ready", 503, R"({"error":"model not ready"})"},
  };
  expect_exchanges(cases, [&](const Exchange& c) { return request(c.method, c.target); });
}

TEST_F(RestRoutesTest, ModelMetadataDescribesTheChosenVersionAndListsAll) {
  // This and regressor_io carry the same name and the same version list; only the outputs differ.
  // They are what tells which version of "multi" answered. The list is in string order too: "10"
  // begins with '1', so it comes before "2".
  const std::string classifier_io =
      R"({"inputs":[{"datatype":"FP32","name":"x","shape":[-1,2]}],"name":"multi",)"
      R"("outputs":[{"datatype":"INT64","name":"label","shape":[-1,1]},)"
      R"({"datatype":"FP32","name":"probability","shape":[-1,2]}],"platform":"zyvo",)"
      R"("versions":["1","10","2"]})";
  const std::string regressor_io =
      R"({"inputs":[{"datatype":"FP32","name":"x","shape":[-1,2]}],"name":"multi",)"
      R"("outputs":[{"datatype":"FP32","name":"y","shape":[-1,1]}],"platform":"zyvo",)"
      R"("versions":["1","10","2"]})";
  // In the escaped cases %22 is a quote and %5C a backslash, so the name is a"b\c, which JSON
  // writes as a\"b\\c. %72 is 'r', so reg%72essor must find the regressor.
  const std::vector<Exchange> cases = {
      {"GET", "/v2/models/regressor", 200, kRegressorMetadata},
      // Versions order as strings: "2" is the greatest, so the classifier answers.
      {"GET", "/v2/models/multi", 200, classifier_io},
      {"GET", "/v2/models/multi/versions/10", 200, regressor_io},
      {"GET", "/v2/models/absent", 404, R"({"error":"model 'absent' not found"})"},
      {"GET", "/v2/models/multi/versions/7", 404,
       R"({"error":"model 'multi' has no version '7'"})"},
      // Escapes in the path are decoded, and the message stays valid JSON.
      {"GET", "/v2/models/a%22b%5Cc", 404, R"({"error":"model 'a\"b\\c' not found"})"},
      {"GET", "/v2/models/reg%72essor", 200, kRegressorMetadata},
  };
  expect_exchanges(cases, [&](const Exchange& c) { return request(c.method, c.target); });
}

TEST_F(RestRoutesTest, UnknownPathsAndWrongMethods) {
  // Paths are matched with regard to case, and a longer path does not fall back to a shorter
  // route. A path that exists under another method gets 405 rather than 404.
  const std::vector<Exchange> cases = {
      {"GET", "/nowhere", 404, R"({"error":"not found"})"},
      {"GET", "/v2/models", 404, R"({"error":"not found"})"},
      {"GET", "/V2/HEALTH/LIVE", 404, R"({"error":"not found"})"},
      {"GET", "/v2/models/regressor/versions/1/extra", 404, R"({"error":"not found"})"},
      {"POST", "/v2/health/live", 405, R"({"error":"method not allowed"})"},
      {"DELETE", "/v2/models/regressor", 405, R"({"error":"method not allowed"})"},
      {"PUT", "/metrics", 405, R"({"error":"method not allowed"})"},
      {"GET", "/v2/models/regressor/infer", 405, R"({"error":"method not allowed"})"},
      {"GET", "/v2/models/regressor/versions/1/infer", 405, R"({"error":"method not allowed"})"},
      {"POST", "/v2/models/regressor/ready", 405, R"({"error":"method not allowed"})"},
  };
  expect_exchanges(cases, [&](const Exchange& c) { return request(c.method, c.target); });
  // expect_exchanges does not look at the Allow header, so it is checked here, once for a GET
  // route and once for a POST route.
  EXPECT_EQ(request("POST", "/v2").header("allow"), "GET");
  EXPECT_EQ(request("GET", "/v2/models/multi/infer").header("allow"), "POST");
}

TEST_F(RestRoutesTest, MetricsBeforeAnyRequest) {
  // The metrics are plain text, so expect_exchanges, which insists on JSON, does not fit.
  const HttpResponse response = request("GET", "/metrics");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Five model files, three model names.
  EXPECT_EQ(metric(response.body, "zyvo_models_loaded"), 3);
}

// HTTP/1.1 pipelining: requests sent back to back on one connection are each answered, in the
// order sent, whether they are answered on the event loop or, as inferences, from other threads.
TEST_F(RestRoutesTest, PipelinedRequestsAreAnsweredInOrder) {
  // Inference bodies, and the answers they get: one predicted, one refused on the event loop.
  const std::map<std::string, std::pair<std::string, std::string>> infer = {
      {"infer",
       {infer_body("x", 1, 2, {0, 0}), R"({"model_name":"regressor","outputs":[{"data":[11.5],)"
                                       R"("datatype":"FP32","name":"y","shape":[1,1]}]})"}},
      {"refused",
       {infer_body("x", 1, 3, {0, 0, 0}),
        R"({"error":"input 'x' has 3 columns; model 'regressor' declares 2"})"}}};
  // "refused" and "infer" are keys into the map above, not paths; the others are sent as GET
  // targets. Six targets in 8 rounds make the 48 requests.
  const std::vector<std::string> targets = {
      "/v2/health/live", "/v2", "refused", "/v2/models/regressor", "/v2/models/absent", "infer"};
  std::string requests;
  std::vector<std::string> expected;
  constexpr int kRounds = 8;  // 48 requests
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& target : targets) {
      // The address comparison works because target is a reference into targets; looping by value
      // would make it false every time. Only the final request asks for the connection to be
      // closed, since an earlier close would leave the requests after it unanswered.
      const bool last = round == kRounds - 1 && &target == &targets.back();
      const std::string close = last ? "Connection: close\r\n" : "";
      if (const auto it = infer.find(target); it != infer.end()) {
        const auto& [body, answer] = it->second;
        // Content-Length tells the server where this body ends and the next request in the stream
        // begins.
        requests += "POST /v2/models/regressor/infer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        expected.push_back(answer);
      } else {
        requests += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + "\r\n";
        // The expected body comes from sending the same GET on its own first, so the test checks
        // order and completeness and leaves the content to the other tests.
        expected.push_back(request("GET", target).body);
      }
    }
  }
  std::string answers = raw_exchange(server_->rest_port(), requests, std::chrono::seconds(20));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    // Searching from position 1 skips the status line that starts the current answer, so the match
    // is the start of the next one. This relies on no body containing "HTTP/1.1 ". For the last
    // answer next is npos, and both substr and erase then take all that remains.
    const size_t next = answers.find("HTTP/1.1 ", 1);
    const HttpResponse response = parse_http_response(answers.substr(0, next));
    EXPECT_EQ(response.body, expected[i]);
    answers.erase(0, next == std::string::npos ? answers.size() : next);
  }
  // Anything left over would be more answers than there were requests.
  EXPECT_EQ(answers, "");
}

TEST_F(RestRoutesTest, BodyOverTheLimitIsRefusedAndTheServerGoesOn) {
  // 67108864 + 1 - 2 = 67108863 spaces, and the two braces bring the body to 67108865 bytes, one
  // over the limit.
  const std::string padding(64u * 1024 * 1024 + 1 - 2, ' ');
  const HttpResponse response =
      http_post(server_->rest_port(), "/v2/models/regressor/infer", "{" + padding + "}");
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.body, R"({"error":"request body larger than 67108864 bytes"})");

  // Exactly at the limit the body reaches the decoder.
  const std::string at_limit(64u * 1024 * 1024 - 2, ' ');
  const HttpResponse decoded =
      http_post(server_->rest_port(), "/v2/models/regressor/infer", "{" + at_limit + "}");
  // Here 67108862 spaces and two braces make exactly 67108864 bytes. The body is a valid empty
  // object, so the complaint about 'inputs' shows that it was parsed and not refused for its size.
  EXPECT_EQ(decoded.status, 400);
  EXPECT_EQ(decoded.body, R"({"error":"missing 'inputs' field"})");

  EXPECT_EQ(request("GET", "/v2/models/regressor").body, kRegressorMetadata);
}

}  // namespace
}  // namespace rest_routes_test
}  // namespace zyvo_e2e
