// Requests that are wide because of the model (a one-hot over many categories, a TF-IDF over a
// large vocabulary, a k-means with many centres and its distances) run in row blocks sized by
// what the model fixes per row: answered on one thread, on 3 and 4, and merged with another
// request, with the bits of one thread. A request is judged once, whatever the pool: a wide row
// below the block budget is answered wherever it is, one past it refused naming it.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/block_budget.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/model_loader.h"
#include "support/fixture_models.h"
#include "support/model_body_samples.h"
#include "support/pool_work.h"
#include "support/text_models.h"

namespace model_allowance_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr int kThreads[] = {1, 3, 4};
// The cases run at a tenth of the sizes that the rule was first shown at (bench/README.md, "Row
// blocks", has them whole): many blocks each, on every pool. Under the address sanitizer, whose
// code is slower, at a hundredth.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRowDivisor = 100;
#else
constexpr int kRowDivisor = 10;
#endif

// The model file of `text` (protobuf text format).
std::string encoded(const std::string& text) {
  zyvo::ZYVOModel proto;
  if (!google::protobuf::TextFormat::ParseFromString(text, &proto)) {
    ADD_FAILURE() << "not a model text";
    return {};
  }
  return proto.SerializeAsString();
}

LoadOptions options_on(int threads) {
  LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = 1;  // the pool takes blocks at any row count
  options.run_verification = false;
  options.run_warmup = false;
  return options;
}

// The model `bytes` on `threads` threads; on more than one, its pool takes some of the blocks of
// a request of `rows` rows (under the address sanitizer, whose sizes are smaller, a request may
// fit one block).
std::unique_ptr<Model> load_bytes(const std::string& bytes, int threads, int rows) {
  zyvo::rt::impl::LoadedModel loaded =
      zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), options_on(threads));
#if !defined(__SANITIZE_ADDRESS__)
  if (threads > 1) {
    EXPECT_TRUE(zyvo::rt::testing::pool_takes_blocks(*loaded.model, rows))
        << rows << " rows on " << threads << " threads";
  }
#endif
  return Model::adopt(std::move(loaded));
}

std::string number_list(int count, const std::function<std::string(int)>& value) {
  std::string list;
  for (int k = 0; k < count; ++k) list += (k ? ", " : "") + value(k);
  return list;
}

// A one-hot encoder over `categories` categories, text ("c0" ... ) or numbers (0 ... ).
std::string one_hot_text(int categories, bool text) {
  const std::string n = std::to_string(categories);
  const std::string table =
      text ? "type { dtype: STRING shape: [" + n + "] } string_data { values: [" +
                 number_list(categories, [](int k) { return "\"c" + std::to_string(k) + "\""; }) +
                 "] }"
           : "type { dtype: FLOAT32 shape: [" + n + "] } float32_data { values: [" +
                 number_list(categories, [](int k) { return std::to_string(k); }) + "] }";
  return std::string("inputs { name: \"x\" type { dtype: ") + (text ? "STRING" : "FLOAT32") +
         " shape: [-1, 1] } }\n"
         "outputs { name: \"hot\" type { dtype: FLOAT32 shape: [-1, " +
         n +
         "] } }\n"
         "tensor_entries { id: \"categories\" dense { " +
         table +
         " } }\n"
         "nodes { name: \"ohe\" domain: \"zyvo.feature\" op: \"OneHotEncoder\"\n"
         "        inputs { name { value: \"x\" } } outputs { name: \"hot\" }\n"
         "        attributes { name: \"categories\" tensor_ref { id: \"categories\" } } }\n";
}

constexpr int kFeatures = 8;

// A k-means of `centres` centres over kFeatures features with its distances as an output.
std::string kmeans_text(int centres) {
  const std::string values = number_list(
      centres * kFeatures, [](int k) { return std::to_string((k * 37 % 101) * 0.05 - 2.5); });
  return "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, " + std::to_string(kFeatures) +
         "] } }\n"
         "outputs { name: \"cluster\" type { dtype: INT32 shape: [-1, 1] } }\n"
         "outputs { name: \"distances\" type { dtype: FLOAT32 shape: [-1, " +
         std::to_string(centres) +
         "] } }\n"
         "nodes { name: \"kmeans\" inputs { name { value: \"x\" } }\n"
         "        outputs { name: \"cluster\" } outputs { name: \"distances\" }\n"
         "  clustering { prototype {\n"
         "    centers { tensor { type { dtype: FLOAT32 shape: [" +
         std::to_string(centres) + ", " + std::to_string(kFeatures) +
         "] } float32_data { values: [" + values +
         "] } } }\n"
         "    distance_measure: EUCLIDEAN } } }\n";
}

TensorMap text_rows(int rows, const std::function<std::string(int)>& text) {
  std::vector<std::string> values(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) values[static_cast<size_t>(r)] = text(r);
  TensorMap inputs;
  inputs["x"] = Tensor::from_strings(rows, 1, std::move(values));
  return inputs;
}

TensorMap number_rows(int rows, int cols, const std::function<float(int)>& value) {
  std::vector<float> values(static_cast<size_t>(rows) * cols);
  for (size_t k = 0; k < values.size(); ++k) values[k] = value(static_cast<int>(k));
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(rows, cols, std::move(values));
  return inputs;
}

// The request of `b` below that of `a`, input by input: what a batch of the two predicts.
TensorMap merged(const TensorMap& a, const TensorMap& b) {
  TensorMap both;
  for (const auto& [name, tensor] : a) both[name] = zyvo::rt::stack_rows({&tensor, &b.at(name)});
  return both;
}

// A hash of the shape and bits (or strings) of the first `rows` rows of every output, eight
// bytes at a time.
uint64_t fingerprint(const TensorMap& outputs, int rows) {
  uint64_t h = 1469598103934665603ull;
  auto mix_word = [&h](uint64_t word) { h = (h ^ word) * 1099511628211ull; };
  auto mix = [&mix_word](const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      mix_word(word);
    }
    for (; i < n; ++i) mix_word(bytes[i]);
    mix_word(n);
  };
  std::vector<std::string> names;
  for (const auto& entry : outputs) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const Tensor& t = outputs.at(name);
    mix(name.data(), name.size());
    mix_word(static_cast<uint64_t>(t.cols));
    mix_word(static_cast<uint64_t>(t.dtype));
    const size_t cells = static_cast<size_t>(std::min(rows, t.rows)) * std::max(t.cols, 0);
    if (t.dtype == DataType::STRING) {
      for (size_t k = 0; k < cells && k < t.str_data().size(); ++k) {
        mix(t.str_data()[k].data(), t.str_data()[k].size());
      }
    } else {
      mix(t.data(), cells * Tensor::elem_size(t.dtype));
    }
  }
  return h;
}

// The rows of a block of the model `file`.
int block_rows_of(const std::string& file) {
  LoadOptions options;
  options.run_verification = false;
  options.run_warmup = false;
  const zyvo::rt::impl::LoadedModel loaded =
      zyvo::rt::impl::load_from_bytes(file.data(), file.size(), options);
  return dynamic_cast<const zyvo::rt::impl::GraphExecutor&>(*loaded.model).block_rows();
}

struct Verdict {
  bool ok = false;
  ErrorCode code{};
  std::string message;
  uint64_t bits = 0;  // fingerprint of the request's own rows when answered
};

Verdict verdict_of(const Model& model, const TensorMap& inputs, int own_rows) {
  auto result = model.predict(inputs, {});
  Verdict verdict;
  verdict.ok = result.ok();
  if (!result.ok()) {
    verdict.code = result.status().code();
    verdict.message = result.message();
    return verdict;
  }
  verdict.bits = fingerprint(result.value(), own_rows);
  return verdict;
}

struct WideCase {
  std::string what;
  std::function<std::string()> model;
  int rows;
  std::function<TensorMap(int rows)> request;
};

auto category_text(int categories) {
  return [categories](int rows) {
    return text_rows(rows, [categories](int r) { return "c" + std::to_string(r % categories); });
  };
}

auto category_numbers(int categories) {
  return [categories](int rows) {
    return number_rows(rows, 1, [categories](int k) {
      return static_cast<float>((static_cast<int64_t>(k) * 7919) % categories);
    });
  };
}

TensorMap documents(int rows) {
  TensorMap inputs;
  inputs["text"] = Tensor::from_strings(rows, 1, zyvo::rt::testing::short_documents(rows, 50000));
  return inputs;
}

TensorMap points(int rows) {
  return number_rows(rows, kFeatures,
                     [](int k) { return static_cast<float>((k * 53 % 97) * 0.05 - 2.4); });
}

// Every case is answered on 1, 3 and 4 threads, and merged with a small request on 4, with the
// bits of one thread, in more than one block; on 3 and 4 threads the pool takes some of them.
void expect_answered_everywhere(const std::vector<WideCase>& cases) {
  for (const WideCase& c : cases) {
    const std::string file = encoded(c.model());
    const int rows = c.rows / kRowDivisor;
    const TensorMap request = c.request(rows);
    Verdict alone;
    for (const int threads : kThreads) {
      const std::unique_ptr<Model> model = load_bytes(file, threads, rows);
      const std::string on = c.what + " on " + std::to_string(threads) + " threads";
      const Verdict verdict = verdict_of(*model, request, rows);
      ASSERT_TRUE(verdict.ok) << on << ": " << verdict.message;
      if (threads == 1) {
        alone = verdict;
        continue;
      }
      EXPECT_EQ(verdict.bits, alone.bits) << on;
      if (threads != 4) continue;
      const Verdict batch = verdict_of(*model, merged(request, c.request(16)), rows);
      ASSERT_TRUE(batch.ok) << c.what << " merged: " << batch.message;
      EXPECT_EQ(batch.bits, alone.bits) << c.what << " merged";
    }
  }
}

TEST(ModelAllowanceOneHotTest, WideOneHotsAnswerOnEveryPoolAndMerged) {
  expect_answered_everywhere({
      {"one-hot over 1,000 text categories, 100,000 rows", [] { return one_hot_text(1000, true); },
       100000, category_text(1000)},
      {"one-hot over 1,000 numbers, 100,000 rows", [] { return one_hot_text(1000, false); }, 100000,
       category_numbers(1000)},
      {"one-hot over 10,000 numbers, 10,000 rows", [] { return one_hot_text(10000, false); }, 10000,
       category_numbers(10000)},
      {"one-hot over 100,000 numbers, 1,000 rows", [] { return one_hot_text(100000, false); }, 1000,
       category_numbers(100000)},
  });
}

TEST(ModelAllowanceTfIdfTest, ATfIdfOverFiftyThousandTermsAnswersOnEveryPoolAndMerged) {
  const auto model = [] { return zyvo::rt::testing::tfidf_model_text(50000); };
  expect_answered_everywhere({
      {"TF-IDF over 50,000 terms, 1,000 documents", model, 1000, documents},
      {"TF-IDF over 50,000 terms, 2,000 documents", model, 2000, documents},
  });
}

TEST(ModelAllowanceKMeansTest, AKMeansWithItsDistancesAnswersOnEveryPoolAndMerged) {
  const auto model = [] { return kmeans_text(1000); };
  expect_answered_everywhere({
      {"k-means of 1,000 centres with distances, 60,000 rows", model, 60000, points},
      {"k-means of 1,000 centres with distances, 100,000 rows", model, 100000, points},
  });
}

// A block holds as many rows as what the model fixes per row lets fill the block target.
TEST(ModelAllowanceTest, TheBlocksFollowTheWidthsTheFileFixes) {
  using zyvo::rt::impl::kBlockTarget;
  struct Case {
    std::string what;
    std::string model;
    int block_rows;
  } cases[] = {
      {"k-means of 2,000 centres with distances (8,000 bytes a row)", kmeans_text(2000),
       static_cast<int>(kBlockTarget / 8000)},
      {"one-hot over 100,000 numbers (400,000 bytes a row)", one_hot_text(100000, false),
       static_cast<int>(kBlockTarget / 400000)},
      {"k-means of 2 centres, labels only", kmeans_text(2), zyvo::rt::impl::kMaxBlockRows},
  };
  for (const Case& c : cases) EXPECT_EQ(block_rows_of(encoded(c.model)), c.block_rows) << c.what;
  // A model one row of whose fixed values passes the block budget is refused at load: see
  // RequestMemoryTest.AHashingVectorizerOfTwoToTheTwentySixColumnsIsRefusedAtLoad.
}

// For every model body kind: the widths a body declares fixed (which size its blocks) never claim
// more than its outputs hold, so that a model is never cut into smaller blocks, or refused at
// load, for values it does not make.
TEST(ModelAllowanceTest, NoModelBodyClaimsMoreThanItsOutputsHold) {
  const google::protobuf::OneofDescriptor* bodies =
      zyvo::Node::descriptor()->FindOneofByName("body");
  ASSERT_NE(bodies, nullptr);
  const auto& samples = zyvo::rt::testing::model_body_samples();
  constexpr int kColumns = 4;
  constexpr int kRows = 50;
  for (int f = 0; f < bodies->field_count(); ++f) {
    const std::string kind = bodies->field(f)->name();
    if (kind == "composite") continue;  // its children's, added up
    const auto sample = samples.find(kind);
    if (sample == samples.end()) {
      ADD_FAILURE() << "body kind '" << kind << "' has no sample in model_body_samples()";
      continue;
    }
    std::string text = "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, " +
                       std::to_string(kColumns) + "] } }\nnodes { name: \"op\" inputs { name { " +
                       "value: \"x\" } }\n";
    std::string declared;
    for (int k = 0; k < sample->second.outputs; ++k) {
      const std::string name = "y" + std::to_string(k);
      text += "outputs { name: \"" + name + "\" }\n";
      declared += "outputs { name: \"" + name + "\" type { shape: [-1, -1] } }\n";
    }
    text += sample->second.message(kColumns) + " }\n" + declared;
    const std::string file = encoded(text);
    LoadOptions options;
    options.run_verification = false;
    options.run_warmup = false;
    const zyvo::rt::impl::LoadedModel loaded =
        zyvo::rt::impl::load_from_bytes(file.data(), file.size(), options);
    const TensorMap inputs =
        number_rows(kRows, kColumns, [](int k) { return static_cast<float>(k % 5) - 1.5f; });
    const TensorMap answer = loaded.model->predict_named(inputs, {});
    uint64_t held = 0;
    for (const auto& [name, t] : answer) {
      held += static_cast<uint64_t>(t.rows) * std::max(t.cols, 0) * Tensor::elem_size(t.dtype);
    }
    const auto& executor = dynamic_cast<const zyvo::rt::impl::GraphExecutor&>(*loaded.model);
    EXPECT_LE(executor.fixed_row_bytes() * kRows, held) << kind;
  }
}

// The token-output fixture in blocks of kTokenBlockRows rows, so that a request of kTokenRows
// rows has blocks for the pool after its first.
constexpr int kTokenBlockRows = 100;
constexpr int kTokenRows = 300;

std::unique_ptr<Model> load_token_model(int threads) {
  zyvo::rt::impl::LoadedModel loaded = zyvo::rt::impl::load_from_file(
      zyvo::rt::testing::fixture_path("cuts/token_outputs"), options_on(threads));
  dynamic_cast<zyvo::rt::impl::GraphExecutor&>(*loaded.model).max_block_rows = kTokenBlockRows;
  if (threads > 1) {
    EXPECT_TRUE(zyvo::rt::testing::pool_takes_blocks(*loaded.model, kTokenRows)) << threads;
  }
  return Model::adopt(std::move(loaded));
}

// `rows` short texts and, at `at` when `words` is above 0, one text of `words` words.
TensorMap texts_with_wide_row(int rows, int at, int words) {
  std::vector<std::string> values(static_cast<size_t>(rows), "hi there");
  if (words > 0) {
    std::string wide = "w";
    for (int k = 1; k < words; ++k) wide += " w" + std::to_string(k % 7);
    values[static_cast<size_t>(at)] = wide;
  }
  TensorMap inputs;
  inputs["text"] = Tensor::from_strings(rows, 1, std::move(values));
  return inputs;
}

// One verdict on every pool, wherever the wide row is: answered with the bits of one thread,
// also merged with another request (a row past the block budget is refused naming it: see
// token_matrix_blocks_test and row_blocks_test).
TEST(ModelAllowanceTest, ATokenizerRequestWithOneWideRowIsJudgedOnceWhateverTheSplit) {
  std::vector<std::unique_ptr<Model>> models;
  for (const int threads : kThreads) models.push_back(load_token_model(threads));
  // 300 rows and rows of up to 3,000 words, scaled from 4,000 rows and 6,000 words: a token
  // output of 300 x 3,000 cells, in a first block and three more for the pool, the wide row in
  // the first, the second or the last.
  constexpr int kRows = kTokenRows;
  for (const int words : {300, 1200, 3000}) {
    for (const int at : {0, 150, 299}) {
      const TensorMap inputs = texts_with_wide_row(kRows, at, words);
      const std::string what = std::to_string(words) + " words at row " + std::to_string(at);
      const Verdict alone = verdict_of(*models[0], inputs, kRows);
      for (size_t m = 1; m < models.size(); ++m) {
        const std::string on = what + " on " + std::to_string(kThreads[m]) + " threads";
        const Verdict split = verdict_of(*models[m], inputs, kRows);
        ASSERT_EQ(split.ok, alone.ok) << on << ": " << split.message << " / " << alone.message;
        EXPECT_EQ(split.code, alone.code) << on;
        EXPECT_EQ(split.message, alone.message) << on;
        EXPECT_EQ(split.bits, alone.bits) << on;
      }
      ASSERT_TRUE(alone.ok) << what << ": " << alone.message;
      const TensorMap others = texts_with_wide_row(16, 0, 0);
      const Verdict batch = verdict_of(*models.back(), merged(inputs, others), kRows);
      ASSERT_TRUE(batch.ok) << what << " merged: " << batch.message;
      EXPECT_EQ(batch.bits, alone.bits) << what << " merged";
    }
  }
}

}  // namespace
}  // namespace model_allowance_test
