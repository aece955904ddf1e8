// The server's working-memory budget (16 MiB here) over REST: a request that alone needs more
// than all of it, by what it brings or by the text of its answer, is refused 400 naming the
// budget, since sending it again can never help; one refused only because the budget is held by
// another answer gets 503; and the metrics count every answer as what it was, a 503 from the
// answer's text as an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace server_budget_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBudgetText = "budget of 16777216 bytes";

// A request for the echo of `rows` x 13 values of 1.1f; its answer writes each as
// "1.100000023841858", about 234 bytes a row.
std::string echo_body(int rows) { return repeated_fp32_body("x", rows, 13, "1.1"); }

double requests(int port, const char* status) {
  return metric(metrics_text(port),
                std::string("zyvo_requests_total{model=\"echo\",status=\"") + status + "\"}");
}

TEST(ServerBudgetTest, ARequestPastTheWholeBudgetIs400AndEvery503CountsAsAnError) {
  auto server = start_server(
      R"({"rest_threads": 4, "working_memory_budget_mb": 16, "rest_write_timeout_ms": 60000})",
      {{"echo.zyvo", fixture_model("e2e/echo_wide")}});
  ASSERT_TRUE(server);
  const int port = server->rest_port();
  ASSERT_EQ(post_infer(port, "echo", echo_body(2)).status, 200);
  double success = requests(port, "success");
  double error = std::max(0.0, requests(port, "error"));

  // Alone past the budget: 350,000 rows are a body of 18.2 MB (refused from its headers);
  // 75,000 rows bring 3.9 MB, but their answer's text is 17.6 MB.
  for (const int rows : {350000, 75000}) {
    SCOPED_TRACE(rows);
    const HttpResponse refused = post_infer(port, "echo", echo_body(rows));
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
    EXPECT_NE(error_message(refused).find(kBudgetText), std::string::npos) << refused.body;
    EXPECT_NE(error_message(refused).find("whole working-memory budget"), std::string::npos);
    if (rows == 350000) {
      EXPECT_EQ(error_message(refused),
                "zyvo: the request needs at least 18200072 bytes of working memory, more than "
                "the server's whole working-memory budget of 16777216 bytes");
    }
    error += 1;
    EXPECT_EQ(requests(port, "error"), error);
    EXPECT_EQ(requests(port, "success"), success);
  }

  // An answer of 9.4 MB that its client does not read holds that much of the budget; a second
  // one finds no room for its text while the first is held.
  const std::string body = echo_body(40000);
  const int stalled = post_unread(port, "/v2/models/echo/infer", body, 16 * 1024);
  ASSERT_GE(stalled, 0);
  success += 1;  // counted once its answer is built, before it is written
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (requests(port, "success") < success && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(requests(port, "success"), success);
  const HttpResponse busy = post_infer(port, "echo", body);
  EXPECT_EQ(busy.status, 503) << busy.body.substr(0, 300);
  EXPECT_NE(error_message(busy).find(kBudgetText), std::string::npos) << busy.body;
  error += 1;
  EXPECT_EQ(requests(port, "error"), error);
  EXPECT_EQ(requests(port, "success"), success);
  ::close(stalled);

  // Once the held answer has gone, the same request is answered.
  HttpResponse later;
  for (int attempt = 0; attempt < 100; ++attempt) {
    later = post_infer(port, "echo", body);
    if (later.status != 503) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(later.status, 200);
}

}  // namespace
}  // namespace server_budget_test
}  // namespace zyvo_e2e
