// Bad input never takes the server down: malformed and hostile requests on both ports are
// refused or dropped, and the server then still answers correctly.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace robustness_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The deep "outputs" case cuts off the last character and adds members, so this must go on ending
// with the brace that closes the outer object.
const std::string kGoodBody =
    R"({"inputs":[{"name":"x","datatype":"FP32","shape":[1,2],"data":[2,0]}]})";
const std::string kGoodAnswer =
    R"({"model_name":"regressor","outputs":[{"data":[12.5],"datatype":"FP32","name":"y",)"
    R"("shape":[1,1]}]})";

class RobustnessTest : public ::testing::Test {
 protected:
  // A server of its own for each test, so damage done by one cannot show up in another. If it
  // fails to start, the fatal ASSERT keeps the test body from running.
  void SetUp() override {
    server_ = start_server(R"({"rest_threads": 2, "grpc_threads": 4})", standard_models());
    ASSERT_TRUE(server_);
  }

  // The server still runs and answers a good request over each protocol.
  void expect_still_serving() {
    // Checked first, so that a dead process is reported as such, with err(), and not as a failed
    // request. An ASSERT here leaves only this helper, not the calling test, which is why the
    // tests call it as their last step.
    ASSERT_TRUE(server_->running()) << server_->err();
    EXPECT_EQ(http_post(server_->rest_port(), "/v2/models/regressor/infer", kGoodBody).body,
              kGoodAnswer);
    // The same input, [2, 0], as in kGoodBody must give the same 12.5 over gRPC. That value is
    // exact in binary floating point, so comparing with == is sound.
    inference::ModelInferResponse response;
    grpc::ClientContext context;
    const grpc::Status status =
        grpc_stub(server_->grpc_port())
            ->ModelInfer(&context, fp32_request("regressor", "", "x", 1, 2, {2, 0}), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(fp32_output(response, "y"), std::vector<float>{12.5f});
  }

  std::unique_ptr<ServerProcess> server_;
};

// The seed fixes the bytes: the standard defines the output of mt19937, so a failure can be
// repeated with the same input. One byte is taken from each draw, and zeros and line breaks can
// occur among them.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

// Completes an input object that already has its name, so members must be at least one member with
// no comma at the end. For example, "datatype":7 gives {"inputs":[{"name":"x","datatype":7}]}.
std::string input_with(const std::string& members) {
  return R"({"inputs":[{"name":"x",)" + members + "}]}";
}

TEST_F(RobustnessTest, MalformedBodiesAreRefusedWith400) {
  struct Case {
    std::string label;
    std::string body;
    std::string message;  // empty: any message naming input 'x'
  };
  // The byte c3 must be followed by a UTF-8 continuation byte, and 28 is '('. The nested brackets
  // are balanced and so valid JSON, hence the complaint about 'inputs'. Among the shapes,
  // 1000000000 x 64 FP64 values would take 512 GB for a body that carries one. 4294967296 is 2^32,
  // so the first two dimensions multiply to 2^64, which wraps to 0 in 64 bits; an unchecked
  // product would look like an empty tensor.
  const std::vector<Case> cases = {
      {"empty body", "", "invalid JSON body"},
      {"not JSON", "this is not json", "invalid JSON body"},
      {"invalid UTF-8", "{\"inputs\":[\"\xc3\x28\"]}", "invalid JSON body"},
      {"nested beyond any limit", std::string(100000, '[') + std::string(100000, ']'),
       "missing 'inputs' field"},
      {"array at the top", "[1,2,3]", "missing 'inputs' field"},
      {"inputs not an array", R"({"inputs":{"name":"x"}})", "'inputs' must be an array"},
      {"input not an object", R"({"inputs":[7]})", "each input must be an object"},
      {"name of the wrong type", R"({"inputs":[{"name":5}]})", "input missing 'name'"},
      {"datatype of the wrong type", input_with(R"("datatype":7,"shape":[1,2])"),
       "input 'x' missing 'datatype'"},
      {"shape with a fraction", input_with(R"("datatype":"FP32","shape":[1.5,2])"),
       "shape must be integer array"},
      {"string data that is not text",
       input_with(R"("datatype":"STRING","shape":[1,1],"data":[1])"),
       "expected string value in data"},
      {"more elements than any tensor holds",
       input_with(R"("datatype":"FP32","shape":[2147483647,2147483647])"), ""},
      {"far more elements than the body carries",
       input_with(R"("datatype":"FP64","shape":[1000000000,64],"data":[1])"), ""},
      {"a negative dimension", input_with(R"("datatype":"FP32","shape":[-5,2],"data":[1,2])"), ""},
      {"an overflowing product",
       input_with(R"("datatype":"INT8","shape":[4294967296,4294967296,16])"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpResponse response =
        http_post(server_->rest_port(), "/v2/models/regressor/infer", c.body);
    EXPECT_EQ(response.status, 400);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object, so the ASSERT reports the raw answer instead of the test ending in an exception.
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response.body;
    const std::string message = body.value("error", "");
    if (c.message.empty()) {
      // For shapes that cannot be met, only the naming of the input is fixed, not the wording.
      EXPECT_THAT(message, HasSubstr("'x'"));
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Good inputs followed by absurdly deep "outputs": the inputs decode, and reading the rest
  // neither recurses nor holds the nesting; no output is named, so every output is returned.
  const std::string deep = kGoodBody.substr(0, kGoodBody.size() - 1) + R"(,"outputs":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  // Dropping the final brace of kGoodBody reopens the object for one more member. Getting the
  // ordinary answer shows that the nesting neither spoiled the decoded inputs nor selected an
  // output.
  EXPECT_EQ(http_post(server_->rest_port(), "/v2/models/regressor/infer", deep).body, kGoodAnswer);
  expect_still_serving();
}

TEST_F(RobustnessTest, HostileTrafficOnTheRestPort) {
  const int port = server_->rest_port();
  // Each of these is dropped or refused; none may hang or end the server.
  const std::vector<std::string> exchanges = {
      "GARBAGE\r\n\r\n",
      random_bytes(65536, 7),
      "GET /v2/health/live HTTP/1.1\r\nHost: x\r\n",  // cut off before the end of the headers
      "POST /v2/models/regressor/infer HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "1000000000000\r\n\r\n{",
      "POST /v2/models/regressor/infer HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "99999\r\n\r\n{\"inputs\"",
      "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      [] {
        std::string flood = "GET /v2/health/live HTTP/1.1\r\nHost: x\r\n";
        // Many small headers, about 17 KB in all, whereas the next exchange puts 200 KiB into a
        // single one: the first tries the number of headers, the second their size.
        for (int i = 0; i < 1000; ++i) flood += "X-Header-" + std::to_string(i) + ": v\r\n";
        return flood + "\r\n";
      }(),
      "GET /v2/health/live HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'v') +
          "\r\n\r\n",
  };
  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE("exchange " + std::to_string(i));
    const HttpResponse answer = parse_http_response(raw_exchange(port, exchanges[i]));
    // Status 0 stands for a connection dropped without an answer, which is accepted. If there is
    // an answer, it must be an error; a 200 to one of these would fail.
    if (answer.status != 0) {
      EXPECT_GE(answer.status, 400);
    }
  }

  // Long paths and malformed escapes that do get through are answered properly.
  EXPECT_EQ(http_get(port, "/v2/models/" + std::string(60 * 1024, 'm')).status, 404);
  // "zz" are not hex digits. Only the start of the message is compared, so the detail after it may
  // change.
  const HttpResponse bad_escape = http_get(port, "/v2/models/a%zz");
  EXPECT_EQ(bad_escape.status, 400);
  EXPECT_THAT(bad_escape.body, StartsWith(R"({"error":"bad request path: )"));
  // A path that is not valid UTF-8 once decoded is refused as such.
  const HttpResponse not_utf8 = http_post(port, "/v2/models/%FF/infer", kGoodBody);
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_THAT(not_utf8.body, StartsWith(R"({"error":"bad request path: )"));

  // A body sent in chunks, as streaming clients do, is read whole.
  const std::string chunked =
      "POST /v2/models/regressor/infer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      [] {
        std::string chunks;
        // Each chunk is its size in hex, a line break, the data and another line break; a chunk of
        // size 0 ends the body. The 70 bytes of kGoodBody make seven chunks of 10, each headed
        // "a". substr would shorten the last piece if the length were no multiple of 10.
        for (size_t at = 0; at < kGoodBody.size(); at += 10) {
          const std::string piece = kGoodBody.substr(at, 10);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          chunks += size + piece + "\r\n";
        }
        return chunks + "0\r\n\r\n";
      }();
  EXPECT_EQ(parse_http_response(raw_exchange(port, chunked)).body, kGoodAnswer);
  expect_still_serving();
}

TEST_F(RobustnessTest, GarbageOnTheGrpcPort) {
  const int port = server_->grpc_port();
  const std::vector<std::string> exchanges = {
      random_bytes(4096, 11),
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      // The HTTP/2 connection preface, then frames that make no sense.
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + random_bytes(2048, 13),
  };
  // The replies are ignored, since what counts is that the server survives, which the calls below
  // show.
  for (const std::string& bytes : exchanges) raw_exchange(port, bytes);

  // A gRPC message that is not a valid ModelInferRequest.
  grpc::GenericStub generic(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // The generic stub sends raw bytes without serialising a message, which lets junk reach the real
  // ModelInfer method; the generated stub would only send well-formed requests.
  const std::string junk = random_bytes(256, 17);
  grpc::Slice slice(junk);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  grpc::Status status;
  generic.UnaryCall(&context, "/inference.GRPCInferenceService/ModelInfer", grpc::StubOptions(),
                    &request, &response, [&](grpc::Status s) {
                      // The callback may run on another thread. It notifies while holding the
                      // mutex, so the waiting test cannot return and destroy done_cv before
                      // notify_one is through.
                      std::lock_guard<std::mutex> lock(mutex);
                      status = std::move(s);
                      done = true;
                      done_cv.notify_one();
                    });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers a call that finished before the wait began, as well as spurious wakeups.
  // The time limit turns a call that hangs into a failure.
  ASSERT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  EXPECT_FALSE(status.ok());
  lock.unlock();
  expect_still_serving();
}

TEST_F(RobustnessTest, AbandonedConnections) {
  // Each connection stops in the middle of a header name. There are far more of them than the two
  // REST threads, so if each kept a thread busy, the good request at the end would get no answer.
  for (int i = 0; i < 100; ++i) {
    raw_exchange(server_->rest_port(), "POST /v2/models/regressor/infer HTTP/1.1\r\nContent-Le",
                 std::chrono::milliseconds(20));
  }
  expect_still_serving();
}

}  // namespace
}  // namespace robustness_test
}  // namespace zyvo_e2e
