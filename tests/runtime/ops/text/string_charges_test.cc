// Every string a block makes is charged to its working memory as it is made: a chain of string
// operators is held by the block's budget like any other value (refused, naming the row, before
// its strings pass it, on one thread and on a pool), and every operator of the registry that
// makes a STRING value has its strings' bytes charged and is judged by that budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/block_budget.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/model_loader.h"
#include "runtime/ops/operator_registry.h"
#include "runtime/ops/text/string_charge.h"
#include "support/pool_work.h"
#include "support/text_op_cases.h"
#include "support/wide_models.h"

namespace zyvo::rt::impl {
namespace string_charges_test {
namespace {

using namespace ::zyvo::rt::impl::testing;
namespace wide = ::zyvo::rt::testing::wide;

// The chain that took 1.3 GB under a 256 MB budget for one row of 32 KB, scaled to a block budget
// of 1 MiB: one row of 4,000 'a' among 6,000 rows "x", each 'a' replaced by 200 bytes (800,000
// bytes, within the budget), then 20 Lowercase nodes (16 MB together). Refused once the row's
// strings pass what its block may hold, naming the row, before the chain's strings take more than
// a block's allowance for each thread, on every pool.
TEST(StringCharges, AChainOfStringOperatorsIsHeldToTheBlockBudget) {
  constexpr uint64_t kBudget = uint64_t{1} << 20;
  constexpr int kRows = 6000;
  constexpr int kLongRow = 4321;
  constexpr int kLetters = 4000;
  constexpr int kGrown = 200;
  const std::string bytes = wide::replaced_then_lowered(kGrown, 20).SerializeAsString();
  std::vector<std::string> rows(kRows, "x");
  rows[kLongRow] = std::string(kLetters, 'a');
  TensorMap request;
  request["text"] = Tensor::from_strings(kRows, 1, std::move(rows));
  // What the long row alone may hold: the block budget and 32 x what the row brought.
  const uint64_t row_allowance =
      block_allowance(kBudget, sizeof(std::string) + static_cast<uint64_t>(kLetters));
  const uint64_t replaced = static_cast<uint64_t>(kLetters) * kGrown;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    LoadOptions options;
    options.n_threads = threads;
    options.min_rows_per_worker = 1;
    options.run_verification = false;
    options.run_warmup = false;
    const LoadedModel loaded = load_from_bytes(bytes.data(), bytes.size(), options);
    auto& executor = dynamic_cast<GraphExecutor&>(*loaded.model);
    executor.block_budget = kBudget;
    if (threads > 1) {
      EXPECT_TRUE(zyvo::rt::testing::pool_takes_blocks(executor, kRows));
    }
    std::string message;
    ErrorCode code{};
    uint64_t peak = 0;
    {
      PredictionMemory memory(request);
      try {
        loaded.model->predict_named(request, {});
        message = "(answered)";
      } catch (const StatusError& e) {
        code = e.code();
        message = e.what();
      }
      peak = memory.account().total_peak();
    }
    EXPECT_EQ(code, ErrorCode::REQUEST_TOO_LARGE);
    EXPECT_EQ(
        message.rfind("zyvo: the working memory of row " + std::to_string(kLongRow) + ": ", 0), 0u)
        << message;
    EXPECT_NE(message.find("more than the block budget of " + std::to_string(row_allowance)),
              std::string::npos)
        << message;
    // The replaced strings were charged, and the prediction never held more than a block's
    // allowance for each thread (a block of a thousand rows "x" and the long one may hold 32 x
    // what they brought more than the budget) and the answers of the blocks before the refusal:
    // never the chain's 16 MB.
    EXPECT_GT(peak, replaced);
    const uint64_t block_brought =
        static_cast<uint64_t>(kMaxBlockRows) * (sizeof(std::string) + 1) + kLetters;
    const uint64_t answers = static_cast<uint64_t>(kRows) * (sizeof(std::string) + 1);
    EXPECT_LE(peak,
              static_cast<uint64_t>(threads) * block_allowance(kBudget, block_brought) + answers);
  }
}

// A STRING tensor of `rows` texts of words of mixed case, spaces and the letter 'a', each about
// `length` bytes.
Tensor texts(int rows, size_t length) {
  std::vector<std::string> cells;
  for (int r = 0; r < rows; ++r) {
    std::string text = "  ";
    while (text.size() < length) text += "Ab a\tWORD w" + std::to_string(r) + "  ";
    cells.push_back(std::move(text));
  }
  return string_tensor(rows, 1, std::move(cells));
}

// A token matrix of `rows` rows of `tokens` tokens each.
Tensor tokens(int rows, int tokens) {
  std::vector<std::vector<std::string>> lists(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < tokens; ++k) lists[r].push_back("Tok" + std::to_string((r + k) % 97));
  }
  return token_rows(lists);
}

// Attributes under which an operator makes strings of some size: a replacing operator grows
// them, RegexReplace needs its pattern.
Attrs making(const std::string& op) {
  if (op == "zyvo.text/RegexReplace") {
    return {{"pattern", string_attr("a")}, {"replacement", string_attr("<$&>")}};
  }
  if (op == "zyvo.text/StringReplace") {
    return {{"old", string_attr("a")}, {"new", string_attr("bbbb")}};
  }
  if (op == "zyvo.text/NGram") return {{"n_min", int_attr(1)}, {"n_max", int_attr(3)}};
  return {};
}

struct Made {
  bool strings = false;  // the run succeeded and wrote a STRING "y"
  uint64_t bytes = 0;    // what its strings take: their objects and bytes
  uint64_t charged = 0;  // what is charged for them
};

// Runs registry entry `key` ("domain/op") on input "x" in a block held to `limit`, as a
// prediction's block runs it; a failure (a status, or an exception such as the block's refusal
// of a charge, BlockPastBudget) makes nothing.
Made run_in_block(const std::string& key, const Tensor& x, uint64_t limit) {
  const size_t slash = key.find('/');
  const std::string domain = key.substr(0, slash);
  const std::string op = key.substr(slash + 1);
  Made made;
  const TensorMap nothing;
  PredictionMemory prediction(nothing);
  ValueStore store;
  store.values["x"] = x;
  const BlockMemory block(limit, BlockRows{0, x.rows, false, false});
  try {
    if (!run_op(store, x.rows, domain, op, {"x"}, {"y"}, making(key)).ok()) return made;
  } catch (const std::exception&) {
    return made;
  }
  const auto y = store.values.find("y");
  if (y == store.values.end() || y->second.dtype != DataType::STRING || !y->second.extras) {
    return made;
  }
  made.strings = true;
  uint64_t string_bytes = 0;
  for (const std::string& s : y->second.str_data()) string_bytes += s.size();
  made.bytes = string_cells_bytes(y->second.str_data().capacity(), string_bytes);
  made.charged = y->second.extras->strings_charged;
  return made;
}

// Over every operator the registry holds, on text and on token rows: each STRING value made has
// its strings charged, all but less than one smallest charge, and the same run in a block held to
// half of that is refused.
TEST(StringCharges, EveryStringMakingOperatorOfTheRegistryIsChargedAndJudged) {
  register_builtin_operators();
  const Tensor inputs[] = {texts(64, 2000), tokens(64, 200)};
  std::vector<std::string> making_operators;
  for (const std::string& key : OperatorRegistry::instance().names()) {
    bool makes_strings = false;
    for (const Tensor& x : inputs) {
      const Made free = run_in_block(key, x, UINT64_MAX);
      if (!free.strings || free.bytes < 4 * kChargedBytes) continue;
      makes_strings = true;
      EXPECT_LE(free.charged, free.bytes) << key;
      EXPECT_GT(free.charged + kChargedBytes, free.bytes) << key;
      const Made held = run_in_block(key, x, free.bytes / 2);
      EXPECT_FALSE(held.strings) << key << " made " << held.bytes << " bytes past "
                                 << free.bytes / 2;
    }
    if (makes_strings) making_operators.push_back(key);
  }
  // The property held for the text family's string operators, tokenizers and token operators at
  // least (besides whatever else copies strings).
  for (const char* op :
       {"Lowercase", "Trim", "NormalizeWhitespace", "StringReplace", "RegexReplace", "Tokenizer",
        "RegexTokenizer", "NGram", "StopWordsRemover"}) {
    const std::string key = std::string("zyvo.text/") + op;
    EXPECT_NE(std::find(making_operators.begin(), making_operators.end(), key),
              making_operators.end())
        << key;
  }
}

}  // namespace
}  // namespace string_charges_test
}  // namespace zyvo::rt::impl
