// REST inference through a real server: outputs and their selection, the error answers, the
// inference time-out, batching of concurrent requests, and the metrics they leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"
#include "support/slow_model.h"

namespace zyvo_e2e {
namespace rest_inference_test {
namespace {

using ::testing::HasSubstr;

// Rows (0,0), (2,0), (0,2), (2,2) of the regressor and its exact answers.
const std::vector<float> kFourRows = {0, 0, 2, 0, 0, 2, 2, 2};
// Rows map to answers in order: (0,0) gives 11.5, (2,0) 12.5, (0,2) 11.25 and (2,2) 12.25. The
// text is one element of "outputs" and is spliced into whole expected bodies, so key order and the
// lack of spaces matter as much as the numbers.
const std::string kFourAnswers =
    R"({"data":[11.5,12.5,11.25,12.25],"datatype":"FP32","name":"y","shape":[4,1]})";

TEST(RestInferenceTest, AnswersWithEveryOutputAndTheRequestId) {
  auto server = start_server(R"({"rest_threads": 2})", standard_models());
  ASSERT_TRUE(server);
  const int port = server->rest_port();

  HttpResponse plain =
      http_post(port, "/v2/models/regressor/infer", infer_body("x", 4, 2, kFourRows));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.body, R"({"model_name":"regressor","outputs":[)" + kFourAnswers + "]}");

  // The extra member passed to infer_body comes back as "id" ahead of "model_name". Naming version
  // 1 must give the same rows as the unversioned route did above.
  HttpResponse with_id = http_post(port, "/v2/models/regressor/versions/1/infer",
                                   infer_body("x", 4, 2, kFourRows, R"("id":"req-7")"));
  EXPECT_EQ(with_id.body,
            R"({"id":"req-7","model_name":"regressor","outputs":[)" + kFourAnswers + "]}");

  // The unversioned route takes the greatest version string, "2": the classifier.
  HttpResponse latest =
      http_post(port, "/v2/models/multi/infer", infer_body("x", 2, 2, {-1, 0, 1, 0}));
  // Stops here on any other status: the parsed body is const, and operator[] on a const json
  // object must not be given a key that is absent, as "outputs" would be in an error answer.
  ASSERT_EQ(latest.status, 200);
  const auto body = nlohmann::json::parse(latest.body);
  EXPECT_EQ(body["model_name"], "multi");
  EXPECT_EQ(body["outputs"][0]["name"], "label");
  EXPECT_EQ(body["outputs"][0]["data"], nlohmann::json::parse("[0.0, 1.0]"));
  EXPECT_EQ(body["outputs"][1]["shape"], nlohmann::json::parse("[2, 2]"));
  // The data is flat and row by row, so with shape [2,2] index 3 is row 1, column 1: the second
  // class for input (1,0). The expected value is the logistic function of 2, about 0.8808,
  // compared with a tolerance because it is not exact in binary.
  const double p = body["outputs"][1]["data"][3];
  EXPECT_NEAR(p, 1.0 / (1.0 + std::exp(-2.0)), 1e-6);

  // As strings "2" sorts above "10", while as numbers 10 would win. Version 10 gives the
  // regressor's answers and version 2 a label and probabilities, so the two requests together show
  // which order the unversioned route uses.
  HttpResponse version_10 =
      http_post(port, "/v2/models/multi/versions/10/infer", infer_body("x", 4, 2, kFourRows));
  EXPECT_EQ(version_10.body, R"({"model_name":"multi","outputs":[)" + kFourAnswers + "]}");
}

// Large bodies one after another, each longer or shorter than the one before: the server receives
// them into memory that held earlier bodies, and reads each one alone.
TEST(RestInferenceTest, LargeBodiesOneAfterAnother) {
  // One server takes all the bodies; a fresh one for each case would hold nothing from an earlier
  // body.
  auto server = start_server(R"({"rest_threads": 2})", standard_models());
  ASSERT_TRUE(server);
  struct Large {
    int rows;
    float value;    // every feature of every row
    double answer;  // the regressor's answer to such a row
  };
  // The row count goes down, then up, then above the first, and the value switches between 2 and 0
  // each time. Numbers left over from the body before would therefore give the other answer: 12.25
  // belongs to (2,2) and 11.5 to (0,0).
  for (const Large& c : std::vector<Large>{
           {400000, 2, 12.25}, {300000, 0, 11.5}, {350000, 2, 12.25}, {420000, 0, 11.5}}) {
    SCOPED_TRACE(c.rows);
    const std::string body =
        infer_body("x", c.rows, 2, std::vector<float>(static_cast<size_t>(c.rows) * 2, c.value));
    // Keeps the cases large if the row counts are edited. The smallest has 300000 * 2 = 600000
    // values, each at least a digit and a separator, so about 1.2 million bytes against 1048576.
    ASSERT_GT(body.size(), size_t{1} << 20);
    const HttpResponse response = post_infer(server->rest_port(), "regressor", body);
    // Only the first 200 characters are printed, since a body may hold hundreds of thousands of
    // numbers.
    ASSERT_EQ(response.status, 200) << response.body.substr(0, 200);
    const nlohmann::json y = output_named(nlohmann::json::parse(response.body), "y");
    ASSERT_EQ(y["shape"], nlohmann::json({c.rows, 1}));
    const auto& data = y["data"];
    // Exact comparison is sound here because 12.25 and 11.5 are both exact in binary floating
    // point.
    EXPECT_TRUE(std::all_of(data.begin(), data.end(),
                            [&](const nlohmann::json& v) { return v.get<double>() == c.answer; }));
  }
}

TEST(RestInferenceTest, RequestedOutputsChooseWhatIsReturned) {
  auto server = start_server(R"({"rest_threads": 2})", standard_models());
  ASSERT_TRUE(server);
  struct Case {
    std::string extra;
    std::vector<std::string> names;
  };
  // The classifier has two outputs, and a selection that yields no name returns both instead of an
  // error. In the object form "b" is written first, yet "label", named under "a", is expected
  // first.
  const std::vector<Case> cases = {
      {R"("outputs":[{"name":"probability"}])", {"probability"}},
      {R"("outputs":{"b":{"name":"probability"},"a":{"name":"label"}})", {"label", "probability"}},
      // A name that is not a string ends the list there.
      {R"("outputs":[{"name":"label"},{"name":1},{"name":"probability"}])", {"label"}},
      // An id that is not a string stops the reading before "outputs".
      {R"("id":7,"outputs":[{"name":"label"}])", {"label", "probability"}},
      {R"("outputs":["label"])", {"label", "probability"}},
      {R"("outputs":[])", {"label", "probability"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const HttpResponse response = http_post(server->rest_port(), "/v2/models/classifier/infer",
                                            infer_body("x", 1, 2, {1, 1}, c.extra));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(output_names(response.body), c.names);
    // No case sends a string id, so none may come back; this includes the case whose id is the
    // number 7.
    EXPECT_EQ(response.body.find("\"id\""), std::string::npos);
  }
}

TEST(RestInferenceTest, ErrorAnswersAndWhatTheyCount) {
  auto server = start_server(R"({"rest_threads": 2})", standard_models_and_a_failing_one());
  ASSERT_TRUE(server);
  const int port = server->rest_port();
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  const std::string good = infer_body("x", 1, 2, {0, 0});
  // The "\xff" case needs an ordinary literal, as a raw string would keep the backslash. That byte
  // can never occur in UTF-8, so the text is refused as JSON, just like the body that is cut short
  // after it. The last two cases are well-formed requests that do not fit the model they name.
  const std::vector<Case> cases = {
      {"/v2/models/absent/infer", good, 404, "model 'absent' not found"},
      {"/v2/models/regressor/versions/2/infer", good, 404, "model 'regressor' has no version '2'"},
      {"/v2/models/regressor/infer", "{\"inputs\": [\xff]}", 400, "invalid JSON body"},
      {"/v2/models/regressor/infer", "{\"inputs\": [", 400, "invalid JSON body"},
      {"/v2/models/regressor/infer", R"({"inputs": 5})", 400, "'inputs' must be an array"},
      {"/v2/models/regressor/infer",
       R"({"inputs":[{"name":"x","datatype":"fp32","shape":[1,2],"data":[0,0]}]})", 400,
       "unknown datatype 'fp32'"},
      {"/v2/models/regressor/infer", R"({"inputs":[{"name":"x","datatype":"FP32","shape":"2"}]})",
       400, "input 'x' missing 'shape'"},
      {"/v2/models/regressor/infer", infer_body("x", 1, 1, {0}), 400,
       "input 'x' has 1 column; model 'regressor' declares 2"},
      {"/v2/models/classifier/infer", infer_body("x", 1, 2, {0, 0}, R"("outputs":[{"name":"y"}])"),
       400, "model 'classifier' has no output 'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpResponse response = http_post(port, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    // The whole body is compared, so the answer must hold the "error" member alone, in the compact
    // form that dump() writes.
    EXPECT_EQ(response.body, nlohmann::json({{"error", c.message}}).dump());
  }
  // Refused before the prediction: nothing is counted.
  std::string metrics = metrics_text(port);
  // A counter cannot be negative: -1 means that the series is not in the text at all, unlike the 0
  // expected below for a series that exists but has not counted.
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="regressor",status="error"})"), -1);

  // A prediction that fails is answered 500 with its message and counted as an error.
  const HttpResponse failed =
      http_post(port, "/v2/models/failing/infer", infer_body("x", 1, 1, {0}));
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(nlohmann::json::parse(failed.body)["error"].get<std::string>(),
              HasSubstr(kFailingModelMessage));
  metrics = metrics_text(port);
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="failing",status="error"})"), 1);
  // The failed prediction leaves the success series present at 0, not absent.
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="failing",status="success"})"), 0);
}

TEST(RestInferenceTest, MetricsCountRequestsLatencyAndModels) {
  auto server = start_server(R"({"rest_threads": 2})", standard_models());
  ASSERT_TRUE(server);
  const int port = server->rest_port();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        http_post(port, "/v2/models/regressor/infer", infer_body("x", 4, 2, kFourRows)).status,
        200);
  }
  EXPECT_EQ(http_post(port, "/v2/models/classifier/infer", infer_body("x", 1, 2, {1, 1})).status,
            200);
  const std::string metrics = metrics_text(port);
  // Counts model names, not versions: regressor, classifier and multi make 3, although multi alone
  // is served in versions 2 and 10.
  EXPECT_EQ(metric(metrics, "zyvo_models_loaded"), 3);
  // Requests are counted, not rows: three posts of four rows each give 3, not 12.
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="regressor",status="success"})"), 3);
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="classifier",status="success"})"), 1);
  EXPECT_EQ(metric(metrics, R"(zyvo_request_duration_seconds_count{model="regressor"})"), 3);
  // Histogram buckets are cumulative, so the "+Inf" bucket must equal the count above.
  EXPECT_EQ(metric(metrics, R"(zyvo_request_duration_seconds_bucket{model="regressor",le="+Inf"})"),
            3);
  EXPECT_GT(metric(metrics, R"(zyvo_request_duration_seconds_sum{model="regressor"})"), 0);
  EXPECT_EQ(metric(metrics, R"(zyvo_inference_timeouts_total{model="regressor"})"), 0);
  // Without batching no flush is recorded.
  EXPECT_EQ(metric(metrics, R"(zyvo_batch_size_count{model="regressor"})"), 0);
}

TEST(RestInferenceTest, TimeOutAnswers504AndCountsOnlyTheTimeOut) {
  // Declared before the servers, so it is destroyed after them and its path stays valid while they
  // run.
  const SlowModelFile slow;
  const std::string body = infer_body("x", kSlowRows, kSlowModelFeatures, slow_input(kSlowRows));
  // Each mode gets its own server, so the counters start afresh and the expected 1 belongs to that
  // mode alone.
  for (const bool batching : {false, true}) {
    SCOPED_TRACE(batching ? "batched" : "unbatched");
    // The first piece is made a std::string because two literals cannot be joined with +. The
    // batched pass ends in "batching_enabled": true}, and its zero gathering time leaves the slow
    // prediction itself to exceed the 50 ms.
    auto server = start_server(std::string(R"({"rest_threads": 2, "inference_timeout_ms": 50,)") +
                                   R"("batch_timeout_ms": 0, "batching_enabled": )" +
                                   (batching ? "true}" : "false}"),
                               {{"slow.zyvo", slow.path()}});
    ASSERT_TRUE(server);
    const HttpResponse response = http_post(server->rest_port(), "/v2/models/slow/infer", body);
    EXPECT_EQ(response.status, 504);
    EXPECT_EQ(response.body, R"({"error":"inference timeout after 50ms"})");
    const std::string metrics = metrics_text(server->rest_port());
    EXPECT_EQ(metric(metrics, R"(zyvo_inference_timeouts_total{model="slow"})"), 1);
    EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="slow",status="success"})"), 0);
    EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="slow",status="error"})"), 0);
  }
}

// Sends the same model and rows that end in 504 under the 50 ms limit; here 0 turns the limit off,
// so the request waits for its result.
TEST(RestInferenceTest, NoTimeOutWaitsForASlowPrediction) {
  const SlowModelFile slow;
  auto server = start_server(R"({"rest_threads": 2, "inference_timeout_ms": 0})",
                             {{"slow.zyvo", slow.path()}});
  ASSERT_TRUE(server);
  const HttpResponse response =
      http_post(server->rest_port(), "/v2/models/slow/infer",
                infer_body("x", kSlowRows, kSlowModelFeatures, slow_input(kSlowRows)));
  EXPECT_EQ(response.status, 200);
  const auto outputs = nlohmann::json::parse(response.body)["outputs"];
  EXPECT_EQ(outputs[0]["shape"], nlohmann::json::parse("[" + std::to_string(kSlowRows) + ",1]"));
}

TEST(RestInferenceTest, ConcurrentRequestsShareOneBatchAndGetTheirOwnRows) {
  // A long gathering window: every request below arrives within it.
  auto server = start_server(
      R"({"rest_threads": 4, "batching_enabled": true, "max_batch_size": 8,
          "model_configs": {"regressor": {"batch_timeout_ms": 500}}})",
      standard_models());
  ASSERT_TRUE(server);
  // One row per client, each with a different answer, so a row handed to the wrong request shows
  // up. Four rows stay under the batch size of 8, which leaves the 500 ms window to close the
  // batch.
  const std::vector<std::vector<float>> inputs = {{0, 0}, {2, 0}, {0, 2}, {2, 2}};
  const std::vector<std::string> answers = {"11.5", "12.5", "11.25", "12.25"};
  // Sized before the threads start: each client writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<HttpResponse> responses(inputs.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the rest is captured by reference and outlives the joins below.
    clients.emplace_back([&, i] {
      responses[i] = http_post(server->rest_port(), "/v2/models/regressor/infer",
                               infer_body("x", 1, 2, inputs[i]));
    });
  }
  // Joining makes the responses complete before they are read, and a std::thread destroyed while
  // still joinable would end the process.
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(responses[i].body, R"({"model_name":"regressor","outputs":[{"data":[)" + answers[i] +
                                     R"(],"datatype":"FP32","name":"y","shape":[1,1]}]})");
  }
  const std::string metrics = metrics_text(server->rest_port());
  // The count proves the sharing: four separate batches of one would also sum to 4, but would
  // count 4.
  EXPECT_EQ(metric(metrics, R"(zyvo_batch_size_count{model="regressor"})"), 1);
  EXPECT_EQ(metric(metrics, R"(zyvo_batch_size_sum{model="regressor"})"), 4);
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="regressor",status="success"})"), 4);
  // Latency runs from decoding to the result, so it includes the time spent gathering.
  EXPECT_GT(metric(metrics, R"(zyvo_request_duration_seconds_sum{model="regressor"})"), 0.1);
}

// A request needs no thread of its own: with no address space left for a new thread's stack, both
// an unbatched and a batched request still get their real answers, and the process goes on.
TEST(RestInferenceTest, NoRoomForNewThreadsStillAnswersEveryRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs address space that the limit would take away";
#endif
  // Only the regressor is held to a batch size of 1, so a single process serves both an unbatched
  // and a batched model under the same limit.
  auto server = start_server(
      R"({"rest_threads": 2, "batching_enabled": true,
          "model_configs": {"regressor": {"max_batch_size": 1}}})",
      standard_models());
  ASSERT_TRUE(server);
  const int port = server->rest_port();
  const std::string body = infer_body("x", 4, 2, kFourRows);

  // Current address space + 2 MiB: too little for a new thread's stack. No request ran before,
  // so the C library has no stack of an ended thread cached for reuse.
  std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
  std::string line;
  rlim_t vm_size = 0;
  // The line reads like "VmSize:   200000 kB". Dropping the 7 characters of the label leaves the
  // number; stoull skips the blanks before it and stops at the unit, and 200000 * 1024 gives
  // 204800000 bytes.
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vm_size = std::stoull(line.substr(7)) * 1024;
  }
  // Zero means that no such line was found, and the limit computed below would then be a bare 2
  // MiB.
  ASSERT_GT(vm_size, 0u);
  rlimit original{};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, nullptr, &original), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise it again and the restore below would fail.
  const rlimit tight{vm_size + (2u << 20), original.rlim_max};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, &tight, nullptr), 0);

  // The regressor has no batcher (batch size 1): it predicts on the prediction workers.
  const HttpResponse unbatched = http_post(port, "/v2/models/regressor/infer", body);
  // The classifier's batcher predicts on its own worker.
  const HttpResponse batched =
      http_post(port, "/v2/models/classifier/infer", infer_body("x", 1, 2, {1, 1}));
  // The limit is lifted before the answers are checked, so a failed expectation cannot leave it in
  // place for the requests that follow.
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_AS, &original, nullptr), 0);
  EXPECT_EQ(unbatched.body, R"({"model_name":"regressor","outputs":[)" + kFourAnswers + "]}");
  EXPECT_EQ(batched.status, 200);
  EXPECT_EQ(output_names(batched.body), (std::vector<std::string>{"label", "probability"}));

  // The same request once more under the original limit shows that the tight spell left no lasting
  // damage in the server.
  EXPECT_EQ(http_post(port, "/v2/models/regressor/infer", body).body,
            R"({"model_name":"regressor","outputs":[)" + kFourAnswers + "]}");
  EXPECT_EQ(http_get(port, "/v2/health/live").status, 200);
}

}  // namespace
}  // namespace rest_inference_test
}  // namespace zyvo_e2e
