// One answer per request: every fixture model gives a row the same bits, and every output the same
// shape, however the rows reach it: alone, in one batch, split over a pool, merged by the batcher
// with other requests, or with its input in another element type or as one tensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/graph/graph_executor.h"
#include "server/serving/batcher.h"
#include "support/fixture_list.h"
#include "support/fixture_models.h"
#include "support/same_answer.h"

namespace zyvo_server {
namespace one_answer_test {
namespace {

using namespace std::chrono_literals;
using zyvo::rt::DataType;
using zyvo::rt::InputSpec;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::TensorMap;
using Result = zyvo::rt::StatusOr<TensorMap>;
using zyvo::rt::testing::cell_text;
using zyvo::rt::testing::expect_same_answer;
using zyvo::rt::testing::same_cell;
using zyvo::rt::testing::shape_text;
using zyvo::rt::testing::Ways;

constexpr int kRowCounts[] = {1, 2, 7, 64, 65, 257, 1000};
constexpr int kMostRows = 1000;
// Rows after the first kMostRows feed the batcher's other requests.
constexpr int kOtherRows[] = {3, 1};
constexpr int kAllRows = kMostRows + 4;

std::unique_ptr<Model> load(const std::string& fixture, int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;
  options.run_verification = false;
  options.run_warmup = false;
  auto loaded = Model::load(zyvo::rt::testing::fixture_path(fixture), options);
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// The columns a declared input asks for: its dimensions after the first, unknown ones as 1.
int declared_columns(const InputSpec& spec) {
  int64_t cols = 1;
  for (size_t k = 1; k < spec.shape.size(); ++k) {
    if (spec.shape[k] > 0) cols *= spec.shape[k];
  }
  return static_cast<int>(std::min<int64_t>(cols, 256));
}

// Ordinary values, small whole numbers (category codes) and the special values, mixed.
float cell_value(std::mt19937& rng) {
  static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   -0.0f,
                                   0.0f,
                                   1e30f,
                                   -1e30f,
                                   1e-40f,
                                   0.5f};
  const int pick = static_cast<int>(rng() % 20);
  if (pick < 12) return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
  if (pick < 16) return static_cast<float>(rng() % 4);
  return kSpecial[rng() % std::size(kSpecial)];
}

std::string text_value(std::mt19937& rng) {
  static const char* kTexts[] = {
      "",   "a",     "Hello  World",       "red",       "the cat sat", "x, y,, z", "Dog dog",
      "  ", "GREEN", "one two three four", "blue,green"};
  return kTexts[rng() % std::size(kTexts)];
}

// kAllRows rows of every declared input.
TensorMap all_inputs(const std::vector<InputSpec>& specs, unsigned seed) {
  std::mt19937 rng(seed);
  TensorMap inputs;
  for (const InputSpec& spec : specs) {
    const int cols = declared_columns(spec);
    const size_t cells = static_cast<size_t>(kAllRows) * cols;
    if (spec.dtype == DataType::STRING) {
      std::vector<std::string> text(cells);
      for (std::string& s : text) s = text_value(rng);
      inputs[spec.name] = Tensor::from_strings(kAllRows, cols, std::move(text));
    } else {
      std::vector<float> values(cells);
      for (float& v : values) v = cell_value(rng);
      inputs[spec.name] = Tensor::from_floats(kAllRows, cols, std::move(values));
    }
  }
  return inputs;
}

TensorMap rows_of(const TensorMap& all, int first, int n) {
  TensorMap part;
  for (const auto& [name, t] : all) part[name] = zyvo::rt::slice_rows(t, first, first + n);
  return part;
}

// The same rows with every numeric input as FLOAT64 (the same values, exactly).
TensorMap as_doubles(const TensorMap& inputs) {
  TensorMap out;
  for (const auto& [name, t] : inputs) out[name] = t.dtype == DataType::STRING ? t : t.to_float64();
  return out;
}

// The same rows as one FLOAT32 tensor, one column per declared input, when every declared input
// is numeric and one column wide; else nothing.
std::optional<TensorMap> as_one_tensor(const std::vector<InputSpec>& specs,
                                       const TensorMap& inputs) {
  if (specs.size() < 2) return std::nullopt;
  for (const InputSpec& spec : specs) {
    const Tensor& t = inputs.at(spec.name);
    if (t.dtype == DataType::STRING || t.cols != 1) return std::nullopt;
  }
  const int rows = inputs.at(specs.front().name).rows;
  const int k = static_cast<int>(specs.size());
  std::vector<float> values(static_cast<size_t>(rows) * k);
  for (int i = 0; i < k; ++i) {
    const Tensor& t = inputs.at(specs[i].name);
    for (int r = 0; r < rows; ++r) values[static_cast<size_t>(r) * k + i] = float(t.get(r, 0));
  }
  TensorMap one;
  one["all_features"] = Tensor::from_floats(rows, k, std::move(values));
  return one;
}

// Row r of a batch of `rows` rows against the answer of that row alone. An output of one row
// alone and `rows` in the batch follows the rows: its row must match (a text row padded with
// empty strings to the batch's width); any other output must be the same tensor both ways.
void expect_row_matches(const Ways& ways, const Result& alone, const Result& batch, int r,
                        int rows) {
  if (!alone.ok() || !batch.ok()) {
    // A row that fails alone may fail its batch; one that succeeds alone may not.
    if (alone.ok()) ADD_FAILURE() << ways.about("-") << ": row " << r << ": " << batch.message();
    return;
  }
  for (const auto& [name, own] : alone.value()) {
    const auto it = batch.value().find(name);
    if (it == batch.value().end()) {
      ADD_FAILURE() << ways.about(name) << ": missing from the batch";
      continue;
    }
    const Tensor& all = it->second;
    if (own.rows != 1 || all.rows != rows) {
      expect_same_answer(ways, Result(TensorMap{{name, own}}), Result(TensorMap{{name, all}}), 0);
      continue;
    }
    const bool text = own.dtype == DataType::STRING;
    if (own.dtype != all.dtype || (text ? own.cols > all.cols : own.cols != all.cols)) {
      ADD_FAILURE() << ways.about(name) << ": row " << r << ": shape " << shape_text(own) << " vs "
                    << shape_text(all);
      continue;
    }
    for (int c = 0; c < all.cols; ++c) {
      const bool same = c < own.cols
                            ? same_cell(own, 0, c, all, r, c)
                            : all.str_data()[static_cast<size_t>(r) * all.cols + c].empty();
      if (same) continue;
      ADD_FAILURE() << ways.about(name) << ": row " << r << " column " << c << ": "
                    << (c < own.cols ? cell_text(own, 0, c) : "padding") << " vs "
                    << cell_text(all, r, c);
      break;
    }
  }
}

Result predict(const Model& model, const TensorMap& inputs) { return model.predict(inputs, {}); }

TEST(OneAnswer, EveryFixtureModelAnswersARowAlikeWhateverTheCut) {
  const std::vector<std::string> fixtures = zyvo::rt::testing::every_fixture();
  ASSERT_FALSE(fixtures.empty());
  const uint64_t fallbacks = zyvo::rt::impl::GraphExecutor::whole_run_fallbacks();
  int checked = 0;
  for (const std::string& fixture : fixtures) {
    std::shared_ptr<Model> serial = load(fixture, 1);
    if (!serial) continue;  // a fixture of a file the loader refuses
    const std::vector<InputSpec>& specs = serial->inputs();
    const TensorMap all =
        all_inputs(specs, static_cast<unsigned>(std::hash<std::string>()(fixture)));

    // A model that answers no row (it fails every prediction alike) has nothing to compare.
    const Result first_row = predict(*serial, rows_of(all, 0, 1));
    const Result every_row = predict(*serial, rows_of(all, 0, kMostRows));
    if (!first_row.ok() && !every_row.ok() && first_row.message() == every_row.message()) continue;
    ++checked;
    const std::unique_ptr<Model> pools[] = {load(fixture, 3), load(fixture, 4)};
    ASSERT_TRUE(pools[0] && pools[1]) << fixture;

    // (a) rows alone, on one thread: the first rows, the last ones, the rows around 64, and a
    // sample of the rest that meets every position within blocks of 4, 8 and 256 rows.
    std::vector<std::optional<Result>> alone(kMostRows);
    for (int r = 0; r < kMostRows; ++r) {
      if (r < 8 || r % 11 == 0 || (r >= 62 && r <= 65) || r >= kMostRows - 3) {
        alone[r] = predict(*serial, rows_of(all, r, 1));
      }
    }

    Batcher batcher(serial, "one_answer", 1 + static_cast<int>(std::size(kOtherRows)), 10000ms);
    for (const int rows : kRowCounts) {
      const TensorMap inputs = rows_of(all, 0, rows);
      const std::string n = std::to_string(rows) + " rows";
      // (b) in one batch, on one thread.
      const Result batch = predict(*serial, inputs);
      for (int r = 0; r < rows; ++r) {
        if (!alone[r]) continue;
        expect_row_matches({fixture, "alone", "in a batch of " + n}, *alone[r], batch, r, rows);
      }
      // (c) split over pools of 3 and 4 workers.
      expect_same_answer({fixture, "one thread, " + n, "3 workers"}, batch,
                         predict(*pools[0], inputs), 0);
      expect_same_answer({fixture, "one thread, " + n, "4 workers"}, batch,
                         predict(*pools[1], inputs), 0);
      // (d) merged by the batcher with requests of other sizes.
      std::vector<std::future<Result>> merged;
      merged.push_back(batcher.submit(inputs, {}));
      int first = kMostRows;
      for (const int other : kOtherRows) {
        merged.push_back(batcher.submit(rows_of(all, first, other), {}));
        first += other;
      }
      expect_same_answer({fixture, "one thread, " + n, "merged"}, batch, merged[0].get(), 0);
      first = kMostRows;
      for (size_t k = 0; k < std::size(kOtherRows); ++k) {
        const int other = kOtherRows[k];
        expect_same_answer({fixture, std::to_string(other) + " rows alone", "merged with " + n},
                           predict(*serial, rows_of(all, first, other)), merged[k + 1].get(),
                           first);
        first += other;
      }
      // (e) the same columns as FLOAT64, and as one tensor where the model takes one.
      expect_same_answer({fixture, "FLOAT32 input, " + n, "FLOAT64 input"}, batch,
                         predict(*serial, as_doubles(inputs)), 0);
      if (const auto one = as_one_tensor(specs, inputs)) {
        expect_same_answer({fixture, "one tensor per input, " + n, "one tensor"}, batch,
                           predict(*serial, *one), 0);
      }
    }
  }
  EXPECT_GT(checked, 40);
  // Every split joined as its outputs' laws say: no prediction ran a second time.
  EXPECT_EQ(zyvo::rt::impl::GraphExecutor::whole_run_fallbacks(), fallbacks);
}

// The fixture outputs that are split over a pool and merged by the batcher: one row per row (or
// token rows). A name that leaves this list has lost its speed; one that joins it was checked by
// the cut test above.
TEST(OneAnswer, TheFixtureOutputsThatFollowTheRowsAreKnown) {
  static const char* const kFollowing[] = {
#include "per_row_fixture_outputs.inc"
  };
  std::vector<std::string> found;
  for (const std::string& fixture : zyvo::rt::testing::every_fixture()) {
    const std::unique_ptr<Model> model = load(fixture, 1);
    if (!model) continue;
    for (const zyvo::rt::OutputSpec& spec : model->outputs()) {
      const zyvo::rt::OutputRows law = model->output_rows(spec.name);
      if (law == zyvo::rt::OutputRows::kPerRow || law == zyvo::rt::OutputRows::kTokenRows) {
        found.push_back(fixture + " " + spec.name);
      }
    }
  }
  const std::vector<std::string> expected(std::begin(kFollowing), std::end(kFollowing));
  EXPECT_EQ(found, expected);
  for (const std::string& name : found) {
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      ADD_FAILURE() << "not listed: \"" << name << "\",";
    }
  }
  for (const std::string& name : expected) {
    if (std::find(found.begin(), found.end(), name) == found.end()) {
      ADD_FAILURE() << "listed, no longer following the rows: \"" << name << "\",";
    }
  }
}

// The model of `fixture` loaded with `threads` threads and a split at any row count.
std::shared_ptr<Model> loaded(const std::string& fixture, int threads) {
  std::shared_ptr<Model> model = load(fixture, threads);
  EXPECT_NE(model, nullptr) << fixture;
  return model;
}

TensorMap column_x(int rows) {
  std::vector<float> values(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) values[r] = static_cast<float>(r) + 0.25f;
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(rows, 1, std::move(values));
  return inputs;
}

TensorMap texts(std::vector<std::string> rows) {
  const int n = static_cast<int>(rows.size());
  TensorMap inputs;
  inputs["text"] = Tensor::from_strings(n, 1, std::move(rows));
  return inputs;
}

// What the model says of each output is what the executor's join and the batcher's cut go by.
TEST(OneAnswer, TheModelSaysHowEachOutputFollowsTheRows) {
  using zyvo::rt::OutputRows;
  const auto constants = loaded("cuts/constant_outputs", 1);
  const auto tokens = loaded("cuts/token_outputs", 1);
  ASSERT_TRUE(constants && tokens);
  EXPECT_EQ(constants->output_rows("pair"), OutputRows::kWhole);
  EXPECT_EQ(constants->output_rows("grid"), OutputRows::kWhole);
  EXPECT_EQ(constants->output_rows("y"), OutputRows::kPerRow);
  EXPECT_EQ(constants->output_rows("undeclared"), OutputRows::kUnknown);
  EXPECT_EQ(tokens->output_rows("tokens"), OutputRows::kTokenRows);
  EXPECT_EQ(tokens->output_rows("pairs"), OutputRows::kTokenRows);
  EXPECT_EQ(tokens->output_rows("pieces"), OutputRows::kPaddedRows);
  EXPECT_EQ(tokens->output_rows("counts"), OutputRows::kPerRow);
}

// A 1 x 2 constant declared as an output is 1 x 2 for any rows: on a pool whose chunks happen
// to have one row each, and for requests merged whose rows add up to anything.
TEST(OneAnswer, AConstantOutputKeepsItsShape) {
  const auto pooled = loaded("cuts/constant_outputs", 4);
  ASSERT_TRUE(pooled);
  for (const int rows : {1, 4, 5, 8, 9}) {
    const Result result = pooled->predict(column_x(rows), {"pair", "y"});
    ASSERT_TRUE(result.ok()) << rows << ": " << result.message();
    const Tensor& pair = result.value().at("pair");
    EXPECT_EQ(pair.rows, 1) << rows;
    EXPECT_EQ(pair.cols, 2) << rows;
    EXPECT_EQ(pair.get(0, 1), -2.0) << rows;
    EXPECT_EQ(result.value().at("y").rows, rows);
  }
  Batcher batcher(pooled, "constant_outputs", 3, 10000ms);
  std::vector<std::future<Result>> answers;
  for (const int rows : {1, 2, 3}) answers.push_back(batcher.submit(column_x(rows), {"pair", "y"}));
  for (int k = 0; k < 3; ++k) {
    const Result result = answers[k].get();
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().at("pair").rows, 1) << k;
    EXPECT_EQ(result.value().at("pair").cols, 2) << k;
    EXPECT_EQ(result.value().at("y").rows, k + 1);
  }
}

// A sparse output stays sparse through a split, also when the chunks have exactly its rows.
TEST(OneAnswer, ASparseOutputIsNeverMadeDense) {
  const auto pooled = loaded("cuts/constant_outputs", 4);
  ASSERT_TRUE(pooled);
  for (const int rows : {7999, 8000}) {
    const Result result = pooled->predict(column_x(rows), {"grid"});
    ASSERT_TRUE(result.ok()) << rows << ": " << result.message();
    const Tensor& grid = result.value().at("grid");
    EXPECT_EQ(grid.layout, TensorLayout::SPARSE_CSR) << rows;
    EXPECT_EQ(grid.rows, 2000);
    EXPECT_EQ(grid.cols, 2000);
  }
}

// Token matrices are as wide as the longest row predicted: joined from chunks of other widths at
// the widest, and cut back to each merged request's own width.
TEST(OneAnswer, TokenMatricesTakeTheWidthOfTheirOwnRows) {
  const auto serial = loaded("cuts/token_outputs", 1);
  const auto pooled = loaded("cuts/token_outputs", 4);
  ASSERT_TRUE(serial && pooled);
  const TensorMap eight = texts({"a", "b c", "d e f g h", "i", "j k", "l", ",", "m n o"});
  expect_same_answer({"cuts/token_outputs", "one thread", "4 workers"}, serial->predict(eight, {}),
                     pooled->predict(eight, {}), 0);

  Batcher batcher(serial, "token_outputs", 2, 10000ms);
  const TensorMap short_rows = texts({"a b", "c,"});
  const TensorMap long_row = texts({"one two three four five"});
  auto first = batcher.submit(short_rows, {});
  auto second = batcher.submit(long_row, {});
  const Result a = first.get();
  const Result b = second.get();
  expect_same_answer({"cuts/token_outputs", "2 rows alone", "merged"},
                     serial->predict(short_rows, {}), a, 0);
  expect_same_answer({"cuts/token_outputs", "1 row alone", "merged"}, serial->predict(long_row, {}),
                     b, 0);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().at("tokens").cols, 2);
  EXPECT_EQ(b.value().at("tokens").cols, 5);
}

// A linear model's scores do not depend on how its input was gathered: one input or two, FLOAT32
// or FLOAT64, rows in blocks whose size is not a multiple of four.
TEST(OneAnswer, LinearScoresDependOnTheRowAlone) {
  const auto whole = loaded("cuts/linear_33", 1);
  const auto split = loaded("cuts/linear_33_split", 1);
  ASSERT_TRUE(whole && split);
  const TensorMap all = all_inputs(whole->inputs(), 33);
  for (const int rows : {7, 1000}) {
    const TensorMap x = rows_of(all, 0, rows);
    const Tensor& features = x.at("x");
    std::vector<float> a, b;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < 33; ++c)
        (c < 20 ? a : b).push_back(static_cast<float>(features.get(r, c)));
    }
    TensorMap two;
    two["a"] = Tensor::from_floats(rows, 20, std::move(a));
    two["b"] = Tensor::from_floats(rows, 13, std::move(b));
    const Result one_input = whole->predict(x, {});
    expect_same_answer({"cuts/linear_33", "one input", "two inputs"}, one_input,
                       split->predict(two, {}), 0);
    expect_same_answer({"cuts/linear_33", "FLOAT32", "FLOAT64"}, one_input,
                       whole->predict(as_doubles(x), {}), 0);
  }
}

// A dense 1 x 1 input that a run takes whole is stored as a copy of it, so it stays dense.
TEST(OneAnswer, ADenseOneByOneInputStaysDense) {
  Tensor x = Tensor::from_floats(1, 2, {2.5f, 0.0f});
  x.cols = 1;  // a dense 1 x 1 tensor, as a library caller may build one
  TensorMap inputs;
  inputs["x"] = std::move(x);
  for (const int threads : {1, 4}) {
    const auto model = loaded("cuts/constant_outputs", threads);
    ASSERT_TRUE(model);
    const Result result = model->predict(inputs, {"y"});
    ASSERT_TRUE(result.ok()) << result.message();
    const Tensor& y = result.value().at("y");
    EXPECT_EQ(y.layout, TensorLayout::DENSE) << threads;
    EXPECT_EQ(y.get(0, 0), 2.5);
  }
}

// An input whose store is shorter than its shape is refused, whatever node would read it.
TEST(OneAnswer, AStoreShorterThanItsShapeIsRefused) {
  for (const char* fixture :
       {"features/coding_pipeline", "features/numeric_pipeline", "features/neighbour_pipeline",
        "cuts/linear_33", "loader/concat_gather", "cuts/constant_outputs"}) {
    const auto model = loaded(fixture, 1);
    ASSERT_TRUE(model);
    TensorMap inputs = rows_of(all_inputs(model->inputs(), 6), 0, 3);
    for (auto& [name, t] : inputs) {
      if (t.dtype == DataType::STRING) continue;
      const int rows = t.rows;
      t = Tensor::from_floats(rows - 1, t.cols, std::vector<float>((rows - 1) * t.cols, 1.0f));
      t.rows = rows;  // claims a row more than it holds
    }
    const Result result = model->predict(inputs, {});
    ASSERT_FALSE(result.ok()) << fixture;
    EXPECT_NE(result.message().find("holds"), std::string::npos)
        << fixture << ": " << result.message();
  }
}

}  // namespace
}  // namespace one_answer_test
}  // namespace zyvo_server
