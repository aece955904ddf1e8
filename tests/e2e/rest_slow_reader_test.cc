// A large REST answer for clients that read it slowly: one that keeps reading gets all of it,
// however much longer than the write limit that takes, and one that stops reading is cut off once
// the limit passes with nothing accepted. The limit is 2 s here; the answer (about 11.7 MB) is
// larger than what the two ends' socket buffers hold beyond what a reader at 1.5 MB/s reads
// within one limit, so that a limit on the whole answer would cut the slow reader short.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/paced_reader.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace rest_slow_reader_test {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 50000;  // x 13 values of 1.1f, each written "1.100000023841858"

TEST(RestSlowReaderTest, AReaderThatKeepsReadingGetsTheWholeAnswerAndOneThatStopsIsCutOff) {
  auto server = start_server(R"({"rest_threads": 2, "rest_write_timeout_ms": 2000})",
                             {{"echo.zyvo", fixture_model("e2e/echo_wide")}});
  ASSERT_TRUE(server);
  const std::string body = repeated_fp32_body("x", kRows, 13, "1.1");
  const int port = server->rest_port();
  constexpr int kReceiveBuffer = 64 * 1024;

  Received slow, stopped;
  std::thread slow_client([&] {
    const int fd = post_unread(port, "/v2/models/echo/infer", body, kReceiveBuffer);
    ASSERT_GE(fd, 0);
    slow = read_paced(fd, {{std::string::npos, 1.5e6}});
  });
  std::thread stopping_client([&] {
    const int fd = post_unread(port, "/v2/models/echo/infer", body, kReceiveBuffer);
    ASSERT_GE(fd, 0);
    stopped =
        read_paced(fd, {{256 * 1024, 1.5e6}, {std::string::npos, 0, 6000ms}});  // three limits
  });
  slow_client.join();
  stopping_client.join();

  ASSERT_EQ(slow.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << slow.bytes.substr(0, 200);
  const size_t whole = slow.expected();
  ASSERT_GT(whole, size_t{11000000});
  EXPECT_TRUE(slow.closed);
  ASSERT_EQ(slow.bytes.size(), whole);
  const auto answer = nlohmann::json::parse(slow.body());
  EXPECT_EQ(answer["outputs"][0]["shape"], nlohmann::json::parse("[50000, 13]"));
  EXPECT_EQ(answer["outputs"][0]["data"].size(), size_t{kRows} * 13);

  ASSERT_EQ(stopped.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stopped.bytes.substr(0, 200);
  EXPECT_EQ(stopped.expected(), whole);
  EXPECT_TRUE(stopped.closed);
  EXPECT_LT(stopped.bytes.size(), whole);

  // The server goes on serving.
  EXPECT_EQ(post_infer(port, "echo", repeated_fp32_body("x", 1, 13, "2")).status, 200);
}

}  // namespace
}  // namespace rest_slow_reader_test
}  // namespace zyvo_e2e
