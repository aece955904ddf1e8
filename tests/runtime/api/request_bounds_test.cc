// Bounds that grow with a request's rows decide over the whole request: a request split over a
// pool is refused exactly when, and with the status with which, it is refused on one thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "support/fixture_models.h"

namespace zyvo::rt {
namespace request_bounds_test {
namespace {

std::unique_ptr<Model> load_on(int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  options.run_verification = false;
  options.run_warmup = false;
  return testing::load_fixture_model("cuts/token_outputs", options);
}

// `rows` texts "hi there", then, when `words` is above 0, one text of that many words "w".
TensorMap texts(int rows, int words) {
  std::vector<std::string> values(static_cast<size_t>(rows), "hi there");
  if (words > 0) {
    std::string wide = "w";
    for (int k = 1; k < words; ++k) wide += " w";
    values.push_back(wide);
  }
  const int n = static_cast<int>(values.size());
  TensorMap inputs;
  inputs["text"] = Tensor::from_strings(n, 1, std::move(values));
  return inputs;
}

// 1,001 rows as wide as the 3,000-word row are 3,003,000 cells, over the allowance of the
// 15,000 bytes the text carries (9 for each "hi there", 6,000 for the wide row), while each
// chunk's own cells stay within its own; whether the token matrix is an output or only feeds
// the vectorizer.
TEST(RequestBounds, ATokenMatrixIsHeldToTheAllowanceOfTheWholeRequest) {
  const std::string refusal =
      "zyvo.text/Tokenizer: token matrix cells (3003000) exceeds the allowance of 1288576 for an "
      "input of 15000 bytes";
  const TensorMap wide = texts(1000, 3000);
  const TensorMap narrow = texts(1000, 0);
  const std::unique_ptr<Model> alone = load_on(1);
  ASSERT_NE(alone, nullptr);
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, std::vector<std::string>{"counts"}}) {
    const std::string asked = names.empty() ? "every output" : "counts only";
    const auto refused = alone->predict(wide, names);
    ASSERT_FALSE(refused.ok()) << asked;
    // The request's size is at fault: answered as a bad request, not a server failure.
    EXPECT_EQ(refused.status().code(), ErrorCode::REQUEST_TOO_LARGE) << asked;
    EXPECT_NE(refused.message().find(refusal), std::string::npos)
        << asked << ": " << refused.message();
    for (const int threads : {3, 4}) {
      const std::unique_ptr<Model> pooled = load_on(threads);
      ASSERT_NE(pooled, nullptr);
      const std::string on = asked + " on " + std::to_string(threads) + " threads";
      const auto split = pooled->predict(wide, names);
      ASSERT_FALSE(split.ok()) << on;
      EXPECT_EQ(split.status().code(), refused.status().code()) << on;
      EXPECT_EQ(split.message(), refused.message()) << on;
      // Within the allowance, the split answers as the run alone does.
      const auto answered = pooled->predict(narrow, names);
      ASSERT_TRUE(answered.ok()) << on << ": " << answered.message();
      const auto answered_alone = alone->predict(narrow, names);
      ASSERT_TRUE(answered_alone.ok()) << on;
      for (const auto& [name, value] : answered_alone.value()) {
        const Tensor& got = answered.value().at(name);
        EXPECT_EQ(got.rows, value.rows) << on << " " << name;
        EXPECT_EQ(got.cols, value.cols) << on << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace request_bounds_test
}  // namespace zyvo::rt
