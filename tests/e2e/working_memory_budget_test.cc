// A server with a small working-memory budget under large text requests: a request past its own
// allowance is refused 400 with the allowance's message, concurrent requests that together pass
// the budget are answered or refused 503, the server stays up and answers the next request, and
// its resident memory stays under the budget plus what it held before (the model) and the buffers
// it keeps for large bodies.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proto/zyvo.pb.h"
#include "support/process_memory.h"
#include "support/rest_requests.h"
#include "support/server_process.h"
#include "support/text_models.h"

namespace zyvo_e2e {
namespace working_memory_budget_test {
namespace {

constexpr int kTerms = 2406;
constexpr uint64_t kBudgetMiB = 128;

std::string text_body(int rows) {
  const nlohmann::json tensor = {{"name", "text"},
                                 {"datatype", "BYTES"},
                                 {"shape", {rows, 1}},
                                 {"data", zyvo::rt::testing::short_documents(rows, kTerms)}};
  return "{\"inputs\":[" + tensor.dump() + "]}";
}

// The encoded TF-IDF model in the test's temporary directory.
std::filesystem::path tfidf_model_file() {
  zyvo::ZYVOModel proto;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      zyvo::rt::testing::tfidf_model_text(kTerms), &proto));
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / ("tfidf_" + std::to_string(getpid()) + ".zyvo");
  std::ofstream(path, std::ios::binary) << proto.SerializeAsString();
  return path;
}

TEST(WorkingMemoryBudgetTest, LargeTextRequestsAreAnsweredOrRefusedAndTheServerStaysUp) {
  const std::filesystem::path model = tfidf_model_file();
  auto server =
      start_server(R"({"rest_threads": 4, "model_n_threads": 2, "working_memory_budget_mb": 128})",
                   {{"tfidf.zyvo", model}});
  std::filesystem::remove(model);
  ASSERT_TRUE(server);
  const int port = server->rest_port();
  const std::string status_path = "/proc/" + std::to_string(server->pid()) + "/status";
  using zyvo::rt::testing::status_bytes;

  // Warmed up: the code and the allocator's arenas are in place before the peak is reset.
  ASSERT_EQ(post_infer(port, "tfidf", text_body(2000)).status, 200);
  zyvo::rt::testing::reset_peak(std::to_string(server->pid()));
  [[maybe_unused]] const uint64_t before = status_bytes(status_path, "VmRSS:");

  // 200,000 short documents (a body of about 2 MB): its answer alone takes 1.9 GB, more than
  // the whole budget; refused after its first row block, never holding the rest.
  const HttpResponse huge = post_infer(port, "tfidf", text_body(200000));
  EXPECT_EQ(huge.status, 400) << huge.body;
  EXPECT_NE(error_message(huge).find("more than the server's whole working-memory budget"),
            std::string::npos)
      << huge.body;

  // Eight at once of 3,000 documents: each holds its answer (29 MB), a row block per thread and
  // its answer's text, so the budget holds a few of them at a time.
  std::vector<HttpResponse> answers(8);
  std::vector<std::thread> clients;
  const std::string body = text_body(3000);
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = post_infer(port, "tfidf", body); });
  }
  for (std::thread& client : clients) client.join();
  int answered = 0;
  for (const HttpResponse& answer : answers) {
    if (answer.status == 200) {
      ++answered;
      continue;
    }
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(error_message(answer).find("working-memory budget of 134217728 bytes"),
              std::string::npos)
        << answer.body;
  }
  EXPECT_GE(answered, 1);

#if !defined(__SANITIZE_ADDRESS__)  // its redzones and quarantine keep freed memory resident
  const uint64_t peak = status_bytes(status_path, "VmHWM:");
  // `before` holds the model's own size. Beyond it, the budget (the predictions' tensors and the
  // answers' text until sent) and kKeptSlack: the parser and body buffers the server keeps for
  // large bodies after the 2 MB one (about 22 MB), and the small allocations and stacks of the
  // threads the eight wake. Without the budget the eight hold over 400 MB at once.
  constexpr uint64_t kKeptSlack = uint64_t{48} << 20;
  EXPECT_LT(peak - before, (kBudgetMiB << 20) + kKeptSlack)
      << "peak " << peak << ", before " << before;
#endif

  const HttpResponse next = post_infer(port, "tfidf", text_body(10));
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace working_memory_budget_test
}  // namespace zyvo_e2e
