// The gRPC inference service through a real server and the generated client: the seven calls,
// the stream included, their error statuses, the time-out and the metrics they record.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"
#include "support/slow_model.h"

namespace zyvo_e2e {
namespace grpc_service_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so every TEST_F here starts its own server with
// its metrics at their starting state. The exact counts expected below rely on that: a server
// shared between tests would add up their requests.
class GrpcServiceTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests use `server_` and
  // `stub_` without checking them. The stub comes last because it needs the port of a started
  // server.
  void SetUp() override {
    server_ = start_server(R"({"rest_threads": 2, "grpc_threads": 4})",
                           standard_models_and_a_failing_one());
    ASSERT_TRUE(server_);
    stub_ = grpc_stub(server_->grpc_port());
  }

  // Declared before the stub: members are destroyed in reverse order, so the client's stub goes
  // before the server it talks to.
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<inference::GRPCInferenceService::Stub> stub_;
};

TEST_F(GrpcServiceTest, LivenessReadinessAndServerMetadata) {
  // A ClientContext serves a single call and must not be reused, hence one per call here and one
  // per iteration in the loops below.
  grpc::ClientContext live_context;
  inference::ServerLiveResponse live;
  ASSERT_TRUE(stub_->ServerLive(&live_context, {}, &live).ok());
  EXPECT_TRUE(live.live());

  grpc::ClientContext ready_context;
  inference::ServerReadyResponse ready;
  ASSERT_TRUE(stub_->ServerReady(&ready_context, {}, &ready).ok());
  EXPECT_TRUE(ready.ready());

  grpc::ClientContext metadata_context;
  inference::ServerMetadataResponse metadata;
  ASSERT_TRUE(stub_->ServerMetadata(&metadata_context, {}, &metadata).ok());
  EXPECT_EQ(metadata.name(), "zyvo-server");
  EXPECT_EQ(metadata.version(), "0.1.0");
  EXPECT_THAT(metadata.extensions(), ElementsAre("model-repository"));
}

// An unknown model or version is an answer here, not an error: the call succeeds with `ready`
// false, where ModelMetadata and ModelInfer return NOT_FOUND.
TEST_F(GrpcServiceTest, ModelReadyAnswersOkEitherWay) {
  struct Case {
    std::string name;
    std::string version;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"regressor", "", true}, {"regressor", "1", true}, {"multi", "10", true},
      {"multi", "3", false},   {"absent", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.version);
    inference::ModelReadyRequest request;
    request.set_name(c.name);
    request.set_version(c.version);
    inference::ModelReadyResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(stub_->ModelReady(&context, request, &response).ok());
    EXPECT_EQ(response.ready(), c.ready);
  }
}

TEST_F(GrpcServiceTest, ModelMetadataOfTheChosenVersion) {
  inference::ModelMetadataRequest request;
  request.set_name("multi");
  inference::ModelMetadataResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->ModelMetadata(&context, request, &response).ok());
  EXPECT_EQ(response.name(), "multi");
  EXPECT_EQ(response.platform(), "zyvo");
  // The versions are ordered as text, not as numbers: "10" comes before "2" because '1' sorts
  // before '2'. So the greatest version, which an empty one selects, is "2" and not "10".
  EXPECT_THAT(response.versions(), ElementsAre("1", "10", "2"));
  ASSERT_EQ(response.inputs_size(), 1);
  EXPECT_EQ(response.inputs(0).name(), "x");
  EXPECT_EQ(response.inputs(0).datatype(), "FP32");
  EXPECT_THAT(response.inputs(0).shape(), ElementsAre(-1, 2));
  ASSERT_EQ(response.outputs_size(), 2);  // version "2" is the classifier
  EXPECT_EQ(response.outputs(0).name(), "label");
  EXPECT_EQ(response.outputs(0).datatype(), "INT64");
  EXPECT_EQ(response.outputs(1).name(), "probability");
  EXPECT_THAT(response.outputs(1).shape(), ElementsAre(-1, 2));

  // The model is looked up before the version: "absent" with version "7" gets the same message as
  // "absent" with none, and only a known model is reported as lacking a version.
  for (const auto& [name, version, message] : std::vector<std::array<std::string, 3>>{
           {"absent", "", "model 'absent' not found"},
           {"absent", "7", "model 'absent' not found"},
           {"multi", "7", "model 'multi' has no version '7'"}}) {
    inference::ModelMetadataRequest missing;
    missing.set_name(name);
    missing.set_version(version);
    inference::ModelMetadataResponse ignored;
    grpc::ClientContext missing_context;
    const grpc::Status status = stub_->ModelMetadata(&missing_context, missing, &ignored);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), message);
  }
}

TEST_F(GrpcServiceTest, ModelInferReturnsOutputsIdAndRequestedNames) {
  // The values are row by row: (0,0), (2,0), (0,2), (2,2). Against the first row's 11.5, a 2 in
  // the first column adds 1 and a 2 in the second takes off 0.25, so the last row gives 11.5 + 1 -
  // 0.25 = 12.25. These answers are exact in binary floating point, so they can be compared for
  // equality.
  auto request = fp32_request("regressor", "", "x", 4, 2, {0, 0, 2, 0, 0, 2, 2, 2});
  request.set_id("call-1");
  inference::ModelInferResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(stub_->ModelInfer(&context, request, &response).ok());
  EXPECT_EQ(response.model_name(), "regressor");
  EXPECT_EQ(response.model_version(), "");  // as asked, not the version that answered
  EXPECT_EQ(response.id(), "call-1");
  ASSERT_EQ(response.outputs_size(), 1);
  EXPECT_EQ(response.outputs(0).datatype(), "FP32");
  EXPECT_THAT(response.outputs(0).shape(), ElementsAre(4, 1));
  EXPECT_THAT(fp32_output(response, "y"), ElementsAre(11.5f, 12.5f, 11.25f, 12.25f));

  // The greatest version answers an empty version; named outputs limit the answer.
  auto latest = fp32_request("multi", "", "x", 2, 2, {-1, 0, 1, 0});
  latest.add_outputs()->set_name("probability");
  inference::ModelInferResponse classified;
  grpc::ClientContext latest_context;
  ASSERT_TRUE(stub_->ModelInfer(&latest_context, latest, &classified).ok());
  ASSERT_EQ(classified.outputs_size(), 1);
  EXPECT_EQ(classified.outputs(0).name(), "probability");
  // Two rows of two classes, row by row: p[0] is the first class for (-1, 0) and p[3] the second
  // class for (1, 0). The rows mirror each other, so both are 1 / (1 + e^-2), about 0.881.
  const std::vector<float> p = fp32_output(classified, "probability");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_NEAR(p[0], 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
  EXPECT_NEAR(p[3], 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
}

TEST_F(GrpcServiceTest, ModelInferErrorStatuses) {
  struct Case {
    std::string label;
    inference::ModelInferRequest request;
    grpc::StatusCode code;
    std::string message;
  };
  auto unknown_type = fp32_request("regressor", "", "x", 1, 2, {0, 0});
  // Datatype names are case-sensitive: "FP32" in lower case is refused as unknown.
  unknown_type.mutable_inputs(0)->set_datatype("fp32");
  std::vector<Case> cases = {
      {"unknown model", fp32_request("absent", "", "x", 1, 2, {0, 0}), grpc::StatusCode::NOT_FOUND,
       "model 'absent' not found"},
      {"unknown version", fp32_request("regressor", "3", "x", 1, 2, {0, 0}),
       grpc::StatusCode::NOT_FOUND, "model 'regressor' has no version '3'"},
      {"undecodable", unknown_type, grpc::StatusCode::INVALID_ARGUMENT, "unknown datatype 'fp32'"},
      {"narrower than declared", fp32_request("regressor", "", "x", 1, 1, {0}),
       grpc::StatusCode::INVALID_ARGUMENT, "input 'x' has 1 column; model 'regressor' declares 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    inference::ModelInferResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->ModelInfer(&context, c.request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    // Only a part of the message is compared, so the server may put more text around it.
    EXPECT_THAT(status.error_message(), HasSubstr(c.message));
  }
  // A counter cannot be negative, so -1 means that the metrics text has no such series: the three
  // requests refused above for "regressor" were not counted as its errors. The failing model below
  // is counted, because its request gets as far as the prediction.
  EXPECT_EQ(metric(metrics_text(server_->rest_port()),
                   R"(zyvo_requests_total{model="regressor",status="error"})"),
            -1);

  inference::ModelInferResponse response;
  grpc::ClientContext context;
  const grpc::Status failed =
      stub_->ModelInfer(&context, fp32_request("failing", "", "x", 1, 1, {0}), &response);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(failed.error_message(), HasSubstr(kFailingModelMessage));
  EXPECT_EQ(metric(metrics_text(server_->rest_port()),
                   R"(zyvo_requests_total{model="failing",status="error"})"),
            1);
}

// A plain TEST, since it needs a server with a 50 ms limit instead of the fixture's. The model
// file is declared before the server, so it outlives the server that loads it.
TEST(GrpcTimeOutTest, TimeOutIsDeadlineExceededAndCounted) {
  const SlowModelFile slow;
  auto server = start_server(R"({"grpc_threads": 4, "inference_timeout_ms": 50})",
                             {{"slow.zyvo", slow.path()}});
  ASSERT_TRUE(server);
  inference::ModelInferResponse response;
  grpc::ClientContext context;
  const grpc::Status status =
      grpc_stub(server->grpc_port())
          ->ModelInfer(
              &context,
              fp32_request("slow", "", "x", kSlowRows, kSlowModelFeatures, slow_input(kSlowRows)),
              &response);
  // The client sets no deadline on its context, so this status comes from the server's own limit,
  // as the message confirms.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "inference timeout after 50ms");
  const std::string metrics = metrics_text(server->rest_port());
  EXPECT_EQ(metric(metrics, R"(zyvo_inference_timeouts_total{model="slow"})"), 1);
  EXPECT_EQ(metric(metrics, R"(zyvo_requests_total{model="slow",status="success"})"), 0);
}

// Both streams run against the same server, so their predictions add up in the final count: two
// from the first and one from the second.
TEST_F(GrpcServiceTest, StreamAnswersInOrderAndStopsAtTheFirstFailure) {
  {
    grpc::ClientContext context;
    auto stream = stub_->ModelStreamInfer(&context);
    ASSERT_TRUE(stream->Write(fp32_request("regressor", "", "x", 1, 2, {0, 0})));
    ASSERT_TRUE(stream->Write(fp32_request("regressor", "1", "x", 1, 2, {2, 2})));
    // Tells the server that no more requests follow. Without it the server would go on waiting for
    // the next one, and the read loop below would not end.
    stream->WritesDone();
    std::vector<float> answers;
    inference::ModelInferResponse response;
    while (stream->Read(&response)) {
      for (const float v : fp32_output(response, "y")) answers.push_back(v);
    }
    // Read returns false both at a normal end and on a failure; only Finish tells them apart, so
    // it is called after the answers are drained.
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_THAT(answers, ElementsAre(11.5f, 12.25f));
  }
  {
    grpc::ClientContext context;
    auto stream = stub_->ModelStreamInfer(&context);
    // The results of these writes are not asserted: the server may end the stream at the second
    // request, and a write after that can return false.
    stream->Write(fp32_request("regressor", "", "x", 1, 2, {2, 0}));
    stream->Write(fp32_request("absent", "", "x", 1, 2, {0, 0}));
    stream->Write(fp32_request("regressor", "", "x", 1, 2, {0, 2}));
    stream->WritesDone();
    int responses = 0;
    inference::ModelInferResponse response;
    while (stream->Read(&response)) {
      ++responses;
      // 12.5 is the answer for (2, 0), the request before the failure. The third request, (0, 2),
      // would have given 11.25.
      EXPECT_THAT(fp32_output(response, "y"), ElementsAre(12.5f));
    }
    const grpc::Status status = stream->Finish();
    EXPECT_EQ(responses, 1);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "model 'absent' not found");
  }
  // Three predictions in all: the request after the failure was never run.
  EXPECT_EQ(metric(metrics_text(server_->rest_port()),
                   R"(zyvo_requests_total{model="regressor",status="success"})"),
            3);
}

}  // namespace
}  // namespace grpc_service_test
}  // namespace zyvo_e2e
