// Real wide requests in bounded row blocks: each case of text batches with one long document,
// wide models at real batch sizes, text widths judged per block, listed powers stored sparse and
// kernel PCA is answered on 1, 3 and 4 threads and merged with another request with the bits of
// one thread, or refused with the same message everywhere, and the prediction's working memory
// stays within its rule: its outputs, the blocks in flight within the block budget, and 32 x
// what the request brought + the floor. Sizes are scaled from the full ones of bench/README.md
// ("Row blocks") to what shows the rule; the whole-budget verdict is the request's own on every
// pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/block_budget.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/model_loader.h"
#include "support/budget_limit.h"
#include "support/pool_work.h"
#include "support/process_time.h"
#include "support/wide_models.h"

namespace row_blocks_test {
namespace {

namespace wide = zyvo::rt::testing::wide;
namespace impl = zyvo::rt::impl;
using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::LoadOptions;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::BudgetLimit;

constexpr int kThreads[] = {1, 3, 4};
// The block budget at the scale of these cases: a quarter of kBlockBudget, still four times the
// target the blocks are sized by.
constexpr uint64_t kBudget = impl::kBlockBudget / 4;

// The model on `threads` threads, its pool taking blocks at any row count, under kBudget.
impl::LoadedModel load_on(const std::string& bytes, int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  options.run_verification = false;
  options.run_warmup = false;
  impl::LoadedModel loaded = impl::load_from_bytes(bytes.data(), bytes.size(), options);
  dynamic_cast<impl::GraphExecutor&>(*loaded.model).block_budget = kBudget;
  return loaded;
}

// The request of `b` below that of `a`, input by input: what a batch of the two predicts.
TensorMap merged(const TensorMap& a, const TensorMap& b) {
  TensorMap both;
  for (const auto& [name, tensor] : a) both[name] = zyvo::rt::stack_rows({&tensor, &b.at(name)});
  return both;
}

// The first `rows` rows of every output, as bytes: shapes, element types and bits (or strings;
// a token matrix's own cells only, so that the padding a merge may add does not count).
std::string bits_of(const TensorMap& outputs, int rows) {
  std::vector<std::string> names;
  for (const auto& entry : outputs) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  std::string bits;
  for (const std::string& name : names) {
    const Tensor& t = outputs.at(name);
    bits += name + ":" + std::to_string(static_cast<int>(t.dtype)) + ":";
    const int own = std::min(rows, t.rows);
    if (t.dtype == DataType::STRING) {
      for (int r = 0; r < own; ++r) {
        for (int c = 0; c < t.cols; ++c) {
          const std::string& cell = t.str_data()[static_cast<size_t>(r) * t.cols + c];
          if (!cell.empty()) bits += std::to_string(c) + "=" + cell + ";";
        }
        bits += "\n";
      }
      continue;
    }
    bits += std::to_string(t.cols) + ":";
    const size_t bytes =
        static_cast<size_t>(own) * std::max(t.cols, 0) * Tensor::elem_size(t.dtype);
    bits.append(static_cast<const char*>(t.data()), bytes);
  }
  return bits;
}

// What a prediction's outputs hold: their elements, or a text output's strings and bytes.
uint64_t output_bytes(const TensorMap& outputs) {
  uint64_t bytes = 0;
  for (const auto& [name, t] : outputs) {
    const uint64_t cells = static_cast<uint64_t>(std::max(t.rows, 0)) * std::max(t.cols, 0);
    if (t.dtype != DataType::STRING) {
      bytes += cells * Tensor::elem_size(t.dtype);
      continue;
    }
    bytes += cells * sizeof(std::string);
    for (const std::string& s : t.str_data()) bytes += s.size();
  }
  return bytes;
}

struct Outcome {
  bool ok = false;
  ErrorCode code{};
  std::string message;
  std::string bits;
  uint64_t outputs = 0;  // what the answer holds
  uint64_t peak = 0;     // the prediction's working memory at its most
  uint64_t brought = 0;
  double cpu_seconds = 0;
};

// A prediction as the public API makes it (Model::predict), its account kept to be read.
Outcome predicted(const impl::LoadedModel& loaded, const TensorMap& inputs, int own_rows) {
  Outcome outcome;
  outcome.cpu_seconds = zyvo::rt::testing::cpu_seconds_of([&] {
    try {
      impl::PredictionMemory memory(inputs);
      outcome.brought = memory.brought();
      try {
        const TensorMap answer = loaded.model->predict_named(inputs, {});
        outcome.ok = true;
        outcome.bits = bits_of(answer, own_rows);
        outcome.outputs = output_bytes(answer);
      } catch (const impl::StatusError& e) {
        outcome.code = e.code();
        outcome.message = e.what();
      } catch (const std::exception& e) {
        outcome.code = ErrorCode::RUNTIME_ERROR;
        outcome.message = e.what();
      }
      outcome.peak = memory.account().total_peak();
    } catch (const impl::StatusError& e) {
      outcome.code = e.code();
      outcome.message = e.what();
    }
  });
  return outcome;
}

// The rule a prediction's working memory keeps on `threads` threads: its outputs, a block's budget
// for each thread, and 32 x what its request brought; none of these cases needs the floor.
void expect_within_the_rule(const Outcome& o, int threads, const std::string& on) {
  const uint64_t blocks =
      o.outputs + static_cast<uint64_t>(threads) * kBudget + impl::kAllowanceFactor * o.brought;
  EXPECT_LE(o.peak, blocks) << on;
}

struct Case {
  std::string what;
  std::function<zyvo::ZYVOModel()> model;
  std::function<TensorMap()> request;
  // Empty: answered everywhere; else how the refusal begins, its message the same everywhere.
  std::string refusal = {};
};

// `request` of each case is answered (or refused) on every pool and merged with `neighbour`
// rows after it, as one thread answers it; what the prediction holds keeps the rule. On 3 and 4
// threads the pool takes some of its blocks: every case has rows for two blocks or more after
// its first.
void expect_one_answer_everywhere(const std::vector<Case>& cases, int neighbour_rows = 16) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.model().SerializeAsString();
    const TensorMap request = c.request();
    const int rows = request.begin()->second.rows;
    std::string alone_bits;
    std::string alone_refusal;
    for (const int threads : kThreads) {
      const impl::LoadedModel loaded = load_on(bytes, threads);
      const std::string on = std::to_string(threads) + " threads";
      const Outcome o = predicted(loaded, request, rows);
      expect_within_the_rule(o, threads, on);
      if (threads > 1) {
        EXPECT_TRUE(zyvo::rt::testing::pool_takes_blocks(*loaded.model, rows)) << on;
      }
      if (!c.refusal.empty()) {
        ASSERT_FALSE(o.ok) << on;
        EXPECT_EQ(o.code, ErrorCode::REQUEST_TOO_LARGE) << on;
        EXPECT_EQ(o.message.rfind(c.refusal, 0), 0u) << on << ": " << o.message;
        if (threads == 1) alone_refusal = o.message;
        EXPECT_EQ(o.message, alone_refusal) << on;
      } else {
        ASSERT_TRUE(o.ok) << on << ": " << o.message;
        if (threads == 1) alone_bits = o.bits;
        EXPECT_TRUE(o.bits == alone_bits) << on;
      }
      if (threads != 4) continue;
      // Merged with rows that follow it: its own rows get the bits (or the refusal) of one thread.
      TensorMap after = request;
      for (auto& [name, t] : after) t = zyvo::rt::slice_rows(t, 0, std::min(neighbour_rows, rows));
      const Outcome batch = predicted(loaded, merged(request, after), rows);
      if (!c.refusal.empty()) {
        EXPECT_FALSE(batch.ok) << "merged";
        EXPECT_EQ(batch.message, alone_refusal) << "merged";
        continue;
      }
      ASSERT_TRUE(batch.ok) << "merged: " << batch.message;
      EXPECT_TRUE(batch.bits == alone_bits) << "merged";
    }
  }
}

// How the refusal of row `row` by `subject` begins.
std::string row_refusal(const std::string& subject, int row) {
  return subject + " of row " + std::to_string(row) + ": ";
}

TEST(RowBlocksTest, TextBatchesWithOneLongDocumentAreAnswered) {
  expect_one_answer_everywhere({
      {"(1,2)-grams over 20,000 terms, 400 documents of 20-40 words and one of 3,000",
       [] { return wide::ngram_count_linear(20000); },
       [] { return wide::documents(401, 20, 40, 10000, 200, 3000); }},
      {"(1,2)-grams over 20,000 terms, 1,000 documents and one of 5,000 words",
       [] { return wide::ngram_count_linear(20000); },
       [] { return wide::documents(1001, 20, 40, 10000, 900, 5000); }},
  });
}

TEST(RowBlocksTest, WideModelsAnswerRealBatches) {
  expect_one_answer_everywhere({
      {"TF-IDF over 50,000 terms, 100 documents of 8 words", [] { return wide::tfidf(50000); },
       [] { return wide::documents(100, 8, 8, 50000); }},
      {"CountVectorizer over 100,000 terms, 100 documents",
       [] { return wide::count_linear(100000); },
       [] { return wide::documents(100, 8, 8, 100000); }},
      {"listed powers_ of degree 2 over 100 columns, 300 rows",
       [] { return wide::listed_powers(100, 2, false); }, [] { return wide::numbers(300, 100); }},
      {"listed powers_ of degree 3 over 20 columns, 500 rows",
       [] { return wide::listed_powers(20, 3, false); }, [] { return wide::numbers(500, 20); }},
      {"listed powers_ of degree 2 over 1,000 columns stored sparse (501,501 terms), 24 rows",
       [] { return wide::listed_powers(1000, 2, true); }, [] { return wide::numbers(24, 1000); }},
      {"polynomial by degree 2 over 100 columns, 300 rows",
       [] { return wide::polynomial_by_degree(100, 2); }, [] { return wide::numbers(300, 100); }},
      {"one-hot over 10,000 categories, 2,000 rows",
       [] { return wide::one_hot(10000, false, false); },
       [] { return wide::categories(2000, 10000, false); }},
      {"text one-hot over 10,000 categories, 2,000 rows",
       [] { return wide::one_hot(10000, true, false); },
       [] { return wide::categories(2000, 10000, true); }},
      {"one-hot over 10,000 categories into a linear body (one node), 10,000 rows",
       [] { return wide::one_hot(10000, false, true); },
       [] { return wide::categories(10000, 10000, false); }},
      {"text one-hot over 1,000 categories into a linear body (one node), 10,000 rows",
       [] { return wide::one_hot(1000, true, true); },
       [] { return wide::categories(10000, 1000, true); }},
  });
}

// Widths known only while a block runs are judged per block: a row that passes the block budget
// alone is refused, naming it, however the rows are split or merged; below it, one wide row among
// many is answered.
TEST(RowBlocksTest, TextWidthsAreJudgedPerBlockAndARowPastTheBudgetIsNamed) {
  std::string long_text = "w";
  for (int k = 1; k < 600000; ++k) long_text += " w";
  expect_one_answer_everywhere({
      {"4,000 rows and one of 100,000 'a', each replaced by 100 bytes",
       [] { return wide::string_replace(std::string(100, 'b')); },
       [] { return wide::letters(4000, 3, 1500, 100000); }},
      {"4,000 rows of 500 'a', each replaced by 17 bytes",
       [] { return wide::string_replace(std::string(17, 'b')); },
       [] { return wide::letters(4000, 500); }},
      {"one row of 200,000 'a' among 2,000, each replaced by 100 bytes",
       [] { return wide::string_replace(std::string(100, 'b')); },
       [] { return wide::letters(2000, 3, 1234, 200000); },
       row_refusal("zyvo.text/StringReplace: the growth of the replaced strings", 1234)},
      {"a tokenizer row of 600,000 words among 2,300", [] { return wide::count_linear(1000); },
       [&long_text] {
         TensorMap inputs = wide::documents(2300, 5, 10, 1000);
         std::vector<std::string> texts = inputs.at("text").str_data();
         texts[1500] = long_text;
         inputs["text"] = Tensor::from_strings(2300, 1, std::move(texts));
         return inputs;
       },
       impl::BlockPastBudget::refusal("zyvo.text/Tokenizer: the token matrix", 1500, 1,
                                      600000 * sizeof(std::string), kBudget, false)},
  });
}

// A refusal of one row is reached in the blocks before it: on a pool, no more work than on one
// thread and the blocks in flight beside it.
TEST(RowBlocksTest, ARefusedRowCostsThePoolNoMoreThanTheBlocksBeforeIt) {
  const std::string bytes = wide::string_replace(std::string(100, 'b')).SerializeAsString();
  const TensorMap request = wide::letters(20000, 3, 600, 200000);
  double alone = 0;
  for (const int threads : {1, 4}) {
    const impl::LoadedModel loaded = load_on(bytes, threads);
    const Outcome o = predicted(loaded, request, 20000);
    ASSERT_FALSE(o.ok);
    if (threads == 1) {
      alone = o.cpu_seconds;
      continue;
    }
    // The rows after the refused one, 19,400 of them with nothing to replace, are never run; the
    // blocks that ran beside it are few.
    EXPECT_LT(o.cpu_seconds, 2 * alone + 0.5);
  }
}

TEST(RowBlocksTest, ListedPowersAndKernelPcaAnswerOnEveryPool) {
  expect_one_answer_everywhere({
      {"listed powers_ of degree 2 over 100 columns stored sparse, 300 rows",
       [] { return wide::listed_powers(100, 2, true); }, [] { return wide::numbers(300, 100); }},
      {"kernel PCA of 5 components over 300 samples, 2,200 rows",
       [] { return wide::kernel_pca(300, 10, 5); }, [] { return wide::numbers(2200, 10); }},
  });
  // Sparse or dense, the same terms.
  const TensorMap rows = wide::numbers(50, 100);
  const Outcome dense =
      predicted(load_on(wide::listed_powers(100, 2, false).SerializeAsString(), 1), rows, 50);
  const Outcome sparse =
      predicted(load_on(wide::listed_powers(100, 2, true).SerializeAsString(), 1), rows, 50);
  ASSERT_TRUE(dense.ok && sparse.ok) << dense.message << sparse.message;
  EXPECT_TRUE(dense.bits == sparse.bits);
}

// The bytes of the model file at `path`; empty when there is none.
std::string file_bytes(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

// Whether a request needs more than the server's whole budget is the request's own: the same
// verdict, and the same message, on every pool size, though the blocks a pool runs at once may
// together pass a budget that the request fits. A text one-hot over 10,000 categories (a tenth of
// 17,100 rows) under exactly the budget it needs on one thread, and under a byte less; the
// wine_logistic recipe's rows under 8 MiB, where the recipes are built.
TEST(RowBlocksTest, TheWholeBudgetVerdictIsTheRequestsOwnOnEveryPool) {
  struct Request {
    std::string what;
    std::string model;
    TensorMap inputs;
    uint64_t budget;  // beyond what the process's budget holds before
    bool answered;
  };
  std::vector<Request> requests;
  const std::string one_hot = wide::one_hot(10000, true, false).SerializeAsString();
  const TensorMap categories = wide::categories(1710, 10000, true);
  // Its need of the budget at its most, as the budget counts it: its working memory on one
  // thread and what it brought.
  const Outcome alone = predicted(load_on(one_hot, 1), categories, 1710);
  ASSERT_TRUE(alone.ok) << alone.message;
  const uint64_t need = alone.peak + alone.brought;
  requests.push_back({"text one-hot, 1,710 rows, under its need", one_hot, categories, need, true});
  requests.push_back(
      {"text one-hot, 1,710 rows, under a byte less", one_hot, categories, need - 1, false});

  const std::string wine =
      file_bytes(std::string(ZYVO_BINARY_DIR) + "/recipes/wine_logistic/1/model.zyvo");
  const zyvo::rt::StatusOr<std::unique_ptr<zyvo::rt::Model>> probe =
      zyvo::rt::Model::load(wine.data(), wine.size(), LoadOptions{});
  if (probe.ok()) {
    const zyvo::rt::InputSpec& input = probe.value()->inputs().front();
    const int features = static_cast<int>(input.shape.back());
    for (const auto& [rows, answered] : {std::pair{80000, true}, std::pair{150000, false}}) {
      TensorMap inputs;
      inputs[input.name] = wide::numbers(rows, features).at("x");
      requests.push_back({"wine_logistic, " + std::to_string(rows) + " rows", wine,
                          std::move(inputs), uint64_t{8} << 20, answered});
    }
  }
  for (const Request& r : requests) {
    const int rows = r.inputs.begin()->second.rows;
    std::string first;
    for (const int threads : kThreads) {
      const impl::LoadedModel loaded = load_on(r.model, threads);
      const std::string on = r.what + " on " + std::to_string(threads);
      const BudgetLimit budget(impl::MemoryBudget::process().in_use() + r.budget);
      const Outcome o = predicted(loaded, r.inputs, rows);
      EXPECT_EQ(o.ok, r.answered) << on << ": " << o.message;
      if (!r.answered) {
        EXPECT_EQ(o.code, ErrorCode::REQUEST_TOO_LARGE) << on;
        EXPECT_NE(o.message.find("more than the server's whole working-memory budget"),
                  std::string::npos)
            << on << ": " << o.message;
      }
      if (threads == 1) first = o.ok ? o.bits : o.message;
      EXPECT_TRUE((o.ok ? o.bits : o.message) == first) << on;
    }
  }
  if (!probe.ok()) GTEST_SKIP() << "no wine_logistic recipe model: " << probe.message();
}

}  // namespace
}  // namespace row_blocks_test
