// The process as a whole: configuration file and environment overrides, start-up log lines,
// listeners that cannot be opened, and the orderly stop on SIGTERM and SIGINT.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/slow_model.h"

namespace zyvo_e2e {
namespace startup_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A socket listening on 0.0.0.0 at some free port, for as long as the object lives.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zero-initialising the address leaves sin_port at 0, so bind lets the system choose a free
    // port. getsockname later writes that choice back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // getsockname takes the buffer's capacity through this variable and overwrites it with the
    // length used, so it cannot be a constant.
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    // The port is stored in network byte order. Port 8080 is the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    port_ = ntohs(address.sin_port);
  }
  // The port is free again from here on, so the object has to be declared before the server that
  // is meant to collide with it.
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Text without a newline comes back whole: find then returns npos, which substr takes as "up to
// the end".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(StartupTest, LogLinesComeInOrder) {
  ServerOptions options;
  options.config_json = R"({"rest_threads": 0, "grpc_threads": 3})";
  options.models = standard_models();
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  const std::string out = server->out();
  // The whole line is compared, so a field added to the summary breaks this check. The
  // configuration sets only thread counts, hence batching and the time-out show their defaults.
  EXPECT_EQ(first_line(out), "[Server] model_dir=" + server->model_dir().string() +
                                 "  rest=" + std::to_string(server->rest_port()) +
                                 "  grpc=" + std::to_string(server->grpc_port()) +
                                 "  batching=off  timeout_ms=30000");
  const std::string grpc_line =
      "[gRPC] Listening on port " + std::to_string(server->grpc_port()) + " (3 threads)\n";
  // rest_threads is 0 in the configuration and the line is expected to report the number of
  // hardware threads instead, while gRPC reports the 3 it was given.
  const std::string rest_line = "[REST] Listening on port " + std::to_string(server->rest_port()) +
                                " (" + std::to_string(std::thread::hardware_concurrency()) +
                                " threads)\n";
  const size_t loaded = out.find("[ModelRegistry] Loaded multi v10 from ");
  const size_t grpc = out.find(grpc_line);
  const size_t rest = out.find(rest_line);
  // All three searches must succeed before the positions are compared. npos is the largest size_t,
  // so a missing gRPC line would otherwise satisfy "loaded comes before grpc".
  ASSERT_NE(loaded, std::string::npos) << out;
  ASSERT_NE(grpc, std::string::npos) << out;
  ASSERT_NE(rest, std::string::npos) << out;
  EXPECT_LT(loaded, grpc);
  EXPECT_LT(grpc, rest);
  EXPECT_EQ(server->err(), "");
}

TEST(StartupTest, EnvironmentOverridesTheConfiguration) {
  // The ports are picked before the start because the expected summaries and the health probes
  // below are built from them.
  const int rest = free_port();
  const int grpc = free_port();
  struct Case {
    std::string label;
    std::string config;
    std::map<std::string, std::optional<std::string>> env;
    std::string summary_part;  // expected in the "[Server] model_dir=" line
    int reachable_rest_port;
  };
  // The first case replaces both ports but keeps batching and the time-out from the file. In the
  // second, 93616 is out of range, yet the start succeeds because the variable takes its place.
  // The leading zero there checks that digits are read as decimal: "08080" has to mean 8080.
  const std::vector<Case> cases = {
      {"variables win over the file",
       R"({"rest_port": 8000, "grpc_port": 8001, "batching_enabled": true,
           "inference_timeout_ms": 1234})",
       {{"ZYVO_REST_PORT", std::to_string(rest)}, {"ZYVO_GRPC_PORT", std::to_string(grpc)}},
       "  rest=" + std::to_string(rest) + "  grpc=" + std::to_string(grpc) +
           "  batching=on  timeout_ms=1234",
       rest},
      {"a variable replaces a port the file got wrong",
       R"({"rest_port": 93616})",
       {{"ZYVO_REST_PORT", "0" + std::to_string(rest)}},
       "  rest=" + std::to_string(rest) + "  ",
       rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerOptions options;
    options.config_json = c.config;
    options.env = c.env;
    // The second case names no gRPC port, so it gets a fresh one. The lookup is in the case's own
    // map and the addition goes into the copy held by the options.
    if (!c.env.count("ZYVO_GRPC_PORT")) options.env["ZYVO_GRPC_PORT"] = std::to_string(free_port());
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server);
    EXPECT_THAT(first_line(server->out()), HasSubstr(c.summary_part));
    // The probe goes to the port the test chose, not to one reported by the server object, so it
    // shows that the override reached the listener and not just the log.
    EXPECT_EQ(http_get(c.reachable_rest_port, "/v2/health/live").status, 200);
  }
}

// A port is a whole number from 0 to 65535, in the file or in decimal digits in the environment;
// anything else stops the start, with exit status 1 and a line that names it, before any model
// is loaded or any port opened.
TEST(StartupTest, PortsThatAreNotPortsStopTheStart) {
  struct Case {
    std::string config;
    // nullopt stands for a variable that must not take effect, so that the port in the file is the
    // one being judged.
    std::map<std::string, std::optional<std::string>> env;
    std::string error;  // the whole of standard error
  };
  const std::string tail = " is not a port (a whole number from 0 to 65535)\n";
  // An empty variable is an error, not the same as an unset one. " +8080" and "8080xyz" are texts
  // that a lenient parser such as strtol would read as 8080. 65536 is one past the top of the
  // range. 4294975376 is 2^32 + 8080, so cutting it to 32 bits would yield a valid 8080. The last
  // case also expects both bad ports to be reported in one run, REST first, with the JSON string
  // still in its quotes.
  const std::vector<Case> cases = {
      {"{}", {{"ZYVO_REST_PORT", "abc"}}, "[Server] ZYVO_REST_PORT=abc" + tail},
      {"{}", {{"ZYVO_REST_PORT", ""}}, "[Server] ZYVO_REST_PORT=" + tail},
      {"{}", {{"ZYVO_REST_PORT", " +8080"}}, "[Server] ZYVO_REST_PORT= +8080" + tail},
      {"{}", {{"ZYVO_REST_PORT", "8080xyz"}}, "[Server] ZYVO_REST_PORT=8080xyz" + tail},
      {"{}", {{"ZYVO_GRPC_PORT", "65536"}}, "[Server] ZYVO_GRPC_PORT=65536" + tail},
      {R"({"rest_port": 93616})",
       {{"ZYVO_REST_PORT", std::nullopt}},
       "[Server] rest_port 93616" + tail},
      {R"({"rest_port": 4294975376, "grpc_port": "8081"})",
       {{"ZYVO_REST_PORT", std::nullopt}, {"ZYVO_GRPC_PORT", std::nullopt}},
       "[Server] rest_port 4294975376" + tail + "[Server] grpc_port \"8081\"" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + c.error);
    ServerOptions options;
    options.config_json = c.config;
    options.env = c.env;
    // Loading a model writes a line to standard output, so supplying models lets the empty output
    // checked below show that none was loaded.
    options.models = standard_models();
    // The process is expected to end without opening a port, so the start must not wait for a
    // listener.
    options.wait_until_listening = false;
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server);
    // wait_exit yields an optional. An empty one does not equal 1, so a process that gives no exit
    // status fails here too.
    EXPECT_EQ(server->wait_exit(seconds(20)), 1);
    EXPECT_EQ(server->err(), c.error);
    EXPECT_EQ(server->out(), "");
  }
}

// One thread is one thread in the listening lines.
TEST(StartupTest, ListeningLinesCountOneThreadAsOne) {
  ServerOptions options;
  options.config_json = R"({"rest_threads": 1, "grpc_threads": 1})";
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  const std::string out = server->out();
  // The closing parenthesis is part of the expected text, which rules out "1 threads".
  EXPECT_THAT(out, HasSubstr("[gRPC] Listening on port " + std::to_string(server->grpc_port()) +
                             " (1 thread)\n"));
  EXPECT_THAT(out, HasSubstr("[REST] Listening on port " + std::to_string(server->rest_port()) +
                             " (1 thread)\n"));
}

// The usage, on standard output, and exit status 0, before anything is read or opened.
TEST(StartupTest, HelpPrintsTheUsageAndExits) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    ServerOptions options;
    options.arguments = {flag};
    options.models = standard_models();
    options.wait_until_listening = false;
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->wait_exit(seconds(20)), 0);
    EXPECT_THAT(server->out(), ::testing::StartsWith("Usage: zyvo_server [CONFIG_FILE]\n"));
    EXPECT_THAT(server->out(), HasSubstr("  -h, --help   print this text and exit\n"));
    // A normal start opens its output with a "[Server] model_dir=" line, so its absence shows that
    // the process left before that point.
    EXPECT_THAT(server->out(), Not(HasSubstr("[Server]")));
    EXPECT_EQ(server->err(), "");
  }
}

// With port 0 the system chooses the REST port, and the listening line names the one it chose.
TEST(StartupTest, PortZeroIsLoggedAsThePortItGot) {
  ServerOptions options;
  options.env["ZYVO_REST_PORT"] = "0";
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  const std::string line = "[REST] Listening on port ";
  const std::string out = server->out();
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  // The offset lands on the first digit and atoi stops at the space after the number. It gives 0
  // when no digits follow, so the next check catches a missing number as well as a logged 0.
  const int port = std::atoi(out.c_str() + at + line.size());
  EXPECT_GT(port, 0) << out;
  EXPECT_EQ(http_get(port, "/v2/health/live").status, 200);
}

TEST(StartupTest, ConfigurationPathDefaultsToConfigsServerJson) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "file present" : "file missing");
    // The process id keeps simultaneous runs of the tests out of each other's directory.
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("zyvo-e2e-cwd-" + std::to_string(::getpid()));
    // The directory is made in both rounds, so the file itself is the only thing missing in the
    // first.
    std::filesystem::create_directories(work / "configs");
    // The stream is a temporary that is closed at the end of its statement, so the file is
    // complete on disk before the server starts.
    if (present)
      std::ofstream(work / "configs" / "server.json") << R"({"inference_timeout_ms": 777})";
    ServerOptions options;
    options.config_json = std::nullopt;  // no argument
    options.working_dir = work;
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server);
    if (present) {
      EXPECT_THAT(first_line(server->out()), HasSubstr("timeout_ms=777"));
      EXPECT_EQ(server->err(), "");
    } else {
      EXPECT_THAT(first_line(server->out()), HasSubstr("batching=off  timeout_ms=30000"));
      EXPECT_EQ(server->err(), "[Config] configs/server.json not found — using defaults\n");
    }
    // The server object goes first, because the directory removed next is its working directory.
    // Left alone, it would last until the end of the round.
    server.reset();
    std::filesystem::remove_all(work);
  }
}

TEST(StartupTest, MissingModelDirectoryLeavesAnEmptyServingServer) {
  ServerOptions options;
  options.env["ZYVO_MODEL_DIR"] = "/nonexistent-zyvo-models";
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->err(),
            "[Server] Warning: model_dir does not exist: /nonexistent-zyvo-models — continuing "
            "with empty registry\n");
  const int port = server->rest_port();
  // The empty registry shows differently at each endpoint: overall readiness has an empty object
  // as its body, readiness of a named model is 503, and inference on that name is 404.
  EXPECT_EQ(http_get(port, "/v2/health/ready").body, "{}");
  EXPECT_EQ(http_get(port, "/v2/models/any/ready").status, 503);
  EXPECT_EQ(http_post(port, "/v2/models/any/infer", infer_body("x", 1, 1, {0})).status, 404);
  EXPECT_EQ(metric(metrics_text(port), "zyvo_models_loaded"), 0);
}

TEST(StartupTest, StopSignalsEndTheProcessWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    ServerOptions options;
    options.models = standard_models();
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server);
    // A completed prediction shows that the server was really serving, so the exit status below
    // belongs to an orderly stop and not to a failed start.
    ASSERT_EQ(
        http_post(server->rest_port(), "/v2/models/regressor/infer", infer_body("x", 1, 2, {0, 0}))
            .status,
        200);
    server->send_signal(signal);
    EXPECT_EQ(server->wait_exit(seconds(20)), 0);
    // Output is read after the exit, when the closing line has been written. The expected text
    // stops at the colon because the port differs from run to run.
    EXPECT_THAT(server->out(), HasSubstr("[REST] server closed on 0.0.0.0:"));
  }
}

TEST(StartupTest, PendingGrpcCallFinishesBeforeTheProcessEnds) {
  const SlowModelFile slow;
  ServerOptions options;
  // With the time-out at 0 the long prediction is expected to run to its end. A deadline would
  // turn the answer into an error and hide what the stop does to a pending call.
  options.config_json = R"({"inference_timeout_ms": 0})";
  options.models = {{"slow.zyvo", slow.path()}};
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  auto stub = grpc_stub(server->grpc_port());
  // The doubled input is meant to keep the prediction running well past the 250 ms after which the
  // signal is sent.
  const int rows = 2 * kSlowRows;
  const auto request = fp32_request("slow", "", "x", rows, kSlowModelFeatures, slow_input(rows));
  // Marks the moment the other thread is about to send. Without it the 250 ms could run out before
  // that thread was even scheduled, and the signal would arrive ahead of the call.
  std::promise<void> sending;
  // The lambda refers to the stub, the request and the promise. The future is declared after them,
  // so its destructor, which waits for the thread, runs before theirs.
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    inference::ModelInferResponse response;
    sending.set_value();
    const grpc::Status status = stub->ModelInfer(&context, request, &response);
    return std::make_pair(status, response.outputs_size());
  });
  sending.get_future().wait();
  std::this_thread::sleep_for(milliseconds(250));  // the call is now being predicted
  server->send_signal(SIGTERM);
  // Waits for the answer before looking at the exit: the call must end with a full response, not
  // with a cancellation.
  const auto [status, outputs] = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(outputs, 1);
  EXPECT_EQ(server->wait_exit(seconds(20)), 0);
}

TEST(StartupTest, OpenStreamDoesNotKeepTheProcessAlive) {
  ServerOptions options;
  options.models = standard_models();
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  auto stub = grpc_stub(server->grpc_port());
  grpc::ClientContext context;
  auto stream = stub->ModelStreamInfer(&context);
  // WritesDone is left out on purpose, so that from the server's side the client may still send
  // more.
  ASSERT_TRUE(stream->Write(fp32_request("regressor", "", "x", 1, 2, {0, 0})));
  inference::ModelInferResponse response;
  ASSERT_TRUE(stream->Read(&response));  // the stream is open and served; it stays open

  const auto stop = std::chrono::steady_clock::now();
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(seconds(30)), 0);
  // The lower bound leaves a second of slack below the grace period, yet still tells a stream that
  // was given time from one cut off at once.
  const auto waited = std::chrono::steady_clock::now() - stop;
  // The stream was given its grace period (5 s) and then cancelled.
  EXPECT_GE(waited, seconds(4));
  // Read returns false once the stream is over, and Finish then gives the reason. A status other
  // than OK shows that the server broke the stream off instead of completing it.
  EXPECT_FALSE(stream->Read(&response));
  EXPECT_FALSE(stream->Finish().ok());
}

TEST(StartupTest, RestPortInUseEndsTheProcessWithAnError) {
  // Declared first and so destroyed last, which keeps the port occupied for the whole life of the
  // server.
  const TakenPort taken;
  ServerOptions options;
  options.env["ZYVO_REST_PORT"] = std::to_string(taken.port());
  options.wait_until_listening = false;
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  const std::optional<int> status = server->wait_exit(seconds(20));
  // The status is dereferenced next, so a process still running after 20 seconds has to stop the
  // test here.
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // The expected text ends after the colon, leaving the system's reason for the failure open.
  EXPECT_THAT(server->err(),
              HasSubstr("[REST] Cannot listen on 0.0.0.0:" + std::to_string(taken.port()) + ": "));
  EXPECT_THAT(server->out(), Not(HasSubstr("[REST] Listening on port")));
}

TEST(StartupTest, GrpcPortInUseLeavesRestServing) {
  const TakenPort taken;
  ServerOptions options;
  options.env["ZYVO_GRPC_PORT"] = std::to_string(taken.port());
  options.models = standard_models();
  // Unlike a taken REST port, a taken gRPC port is not fatal, so this start waits for listening as
  // usual and has to succeed with REST alone.
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  EXPECT_THAT(server->err(),
              HasSubstr("[gRPC] Cannot start the server on port " + std::to_string(taken.port()) +
                        " — continuing without gRPC\n"));
  EXPECT_THAT(server->out(), Not(HasSubstr("[gRPC] Listening")));
  EXPECT_EQ(http_get(server->rest_port(), "/v2/models/regressor/ready").status, 200);
  server->send_signal(SIGTERM);
  // The stop must also end with status 0 when there is no gRPC server to shut down.
  EXPECT_EQ(server->wait_exit(seconds(20)), 0);
}

}  // namespace
}  // namespace startup_test
}  // namespace zyvo_e2e
