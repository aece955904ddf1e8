// Token matrices in row blocks: each block's matrix is as wide as its widest row, and a token
// matrix that is an output is joined padded to the widest row of the whole request, so that a
// request gets the same answer, shapes included, on one thread, on a pool and merged; a row whose
// own matrix passes the block budget is refused, naming it, wherever it is.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/block_budget.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/graph/row_blocks.h"
#include "runtime/loader/model_loader.h"
#include "support/fixture_models.h"
#include "support/wide_models.h"

namespace zyvo::rt {
namespace token_matrix_blocks_test {
namespace {

std::unique_ptr<Model> load_on(int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  options.run_verification = false;
  options.run_warmup = false;
  return testing::load_fixture_model("cuts/token_outputs", options);
}

// The fixture's executable model, for a test that sets its block budget.
impl::LoadedModel load_executor_on(int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  options.run_verification = false;
  options.run_warmup = false;
  return impl::load_from_file(testing::fixture_path("cuts/token_outputs"), options);
}

// `rows` texts "hi there", with one text of `words` words "w" at row `at` when `words` is above 0.
TensorMap texts(int rows, int at, int words) {
  std::vector<std::string> values(static_cast<size_t>(rows), "hi there");
  if (words > 0) {
    std::string wide = "w";
    for (int k = 1; k < words; ++k) wide += " w";
    values[static_cast<size_t>(at)] = wide;
  }
  TensorMap inputs;
  inputs["text"] = Tensor::from_strings(rows, 1, std::move(values));
  return inputs;
}

// The 1,000 rows run in two blocks, only one of which holds the wide row: the answer's token
// outputs are as wide as that row on every pool, and every row reads as it does alone.
TEST(TokenMatrixBlocks, ATokenOutputIsPaddedToTheWidestRowOfTheRequest) {
  const std::unique_ptr<Model> alone = load_on(1);
  ASSERT_NE(alone, nullptr);
  for (const int at : {0, 500, 999}) {
    const TensorMap inputs = texts(1000, at, 1000);
    const auto expected = alone->predict(inputs, {});
    ASSERT_TRUE(expected.ok()) << expected.message();
    EXPECT_EQ(expected.value().at("tokens").cols, 1000);
    EXPECT_EQ(expected.value().at("pairs").cols, 999);
    for (const int threads : {3, 4}) {
      const std::unique_ptr<Model> pooled = load_on(threads);
      ASSERT_NE(pooled, nullptr);
      const std::string on = "row " + std::to_string(at) + " on " + std::to_string(threads);
      const auto got = pooled->predict(inputs, {});
      ASSERT_TRUE(got.ok()) << on << ": " << got.message();
      for (const auto& [name, want] : expected.value()) {
        const Tensor& value = got.value().at(name);
        EXPECT_EQ(value.rows, want.rows) << on << " " << name;
        EXPECT_EQ(value.cols, want.cols) << on << " " << name;
        if (want.dtype == DataType::STRING) {
          EXPECT_TRUE(value.str_data() == want.str_data()) << on << " " << name;
        }
      }
    }
  }
}

// A token matrix that only feeds the nodes after it is padded to the widest row of its block: with
// the one wide row in the last block, the shortest, the prediction's working memory holds that
// block's matrix and never one of a full block as wide, on one thread or on a pool.
TEST(TokenMatrixBlocks, ATokenMatrixInsideABlockIsPaddedToTheWidestRowOfItsBlock) {
  constexpr int kRows = 1000;
  constexpr int kBlock = 100;
  constexpr int kWords = 3000;
  // Blocks of 64 rows, then of 100, the last of 36.
  constexpr int kLastBlock = (kRows - impl::kFirstBlockRows) % kBlock;
  static_assert(kLastBlock > 0 && kLastBlock < kBlock);
  constexpr uint64_t kCell = sizeof(std::string);
  const std::string bytes = testing::wide::count_linear(1000).SerializeAsString();
  const TensorMap inputs = texts(kRows, kRows - 1, kWords);
  for (const int threads : {1, 4}) {
    LoadOptions options;
    options.n_threads = threads;
    options.min_rows_per_worker = 1;
    options.run_verification = false;
    options.run_warmup = false;
    const impl::LoadedModel loaded = impl::load_from_bytes(bytes.data(), bytes.size(), options);
    dynamic_cast<impl::GraphExecutor&>(*loaded.model).max_block_rows = kBlock;
    impl::PredictionMemory memory(inputs);
    const TensorMap answer = loaded.model->predict_named(inputs, {});
    ASSERT_EQ(answer.at("score").rows, kRows) << threads;
    const uint64_t peak = memory.account().total_peak();
    EXPECT_GE(peak, kLastBlock * kWords * kCell) << threads << " threads";
    EXPECT_LT(peak, kBlock * kWords * kCell) << threads << " threads";
  }
}

// A row of 2,200,000 words makes a matrix of 70,400,000 bytes on its own: refused, naming the
// row, with one message on every pool, whatever the rows around it; under a budget of 4 MiB, a
// row of 140,000 words (4,480,000 bytes) as well.
TEST(TokenMatrixBlocks, ARowPastTheBlockBudgetIsRefusedByItsNumber) {
  struct Case {
    int words;
    uint64_t budget;
    std::string refusal;
  } cases[] = {
      {2200000, impl::kBlockBudget,
       "zyvo.text/Tokenizer: the token matrix of row 700: 70400000 bytes, more than the block "
       "budget of 67108864 bytes"},
      {140000, uint64_t{4} << 20,
       "zyvo.text/Tokenizer: the token matrix of row 700: 4480000 bytes, more than the block "
       "budget of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    const TensorMap inputs = texts(1000, 700, c.words);
    for (const int threads : {1, 4}) {
      const impl::LoadedModel loaded = load_executor_on(threads);
      dynamic_cast<impl::GraphExecutor&>(*loaded.model).block_budget = c.budget;
      std::string message;
      try {
        const impl::PredictionMemory memory(inputs);
        loaded.model->predict_named(inputs, {});
        message = "(answered)";
      } catch (const impl::StatusError& e) {
        // The request's size is at fault: answered as a bad request, not a server failure.
        EXPECT_EQ(e.code(), ErrorCode::REQUEST_TOO_LARGE) << threads;
        message = e.what();
      }
      EXPECT_EQ(message, c.refusal) << threads;
    }
  }
}

}  // namespace
}  // namespace token_matrix_blocks_test
}  // namespace zyvo::rt
