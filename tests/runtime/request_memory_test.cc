// Small requests and small files that would make a prediction hold gigabytes: each is answered
// holding its outputs and its blocks, never a whole request's intermediate values, or refused
// cleanly, fast, with a message naming the bound; the process's peak resident memory while it
// runs stays within that. The model answers the next, ordinary request.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/core/block_budget.h"
#include "runtime/core/working_memory.h"
#include "support/process_memory.h"
#include "support/process_time.h"
#include "support/text_models.h"

namespace request_memory_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::peak_rise;

// The model of `text` (protobuf text format), encoded and loaded on `threads` workers; the
// encoded file's size goes to `file_bytes` when given.
std::unique_ptr<Model> load_text(const std::string& text, int threads, size_t* file_bytes) {
  zyvo::ZYVOModel proto;
  if (!google::protobuf::TextFormat::ParseFromString(text, &proto)) {
    ADD_FAILURE() << "not a model text";
    return nullptr;
  }
  const std::string bytes = proto.SerializeAsString();
  if (file_bytes != nullptr) *file_bytes = bytes.size();
  LoadOptions options;
  options.n_threads = threads;
  auto loaded = Model::load(bytes.data(), bytes.size(), options);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

TensorMap text_rows(const std::string& name, int rows, int words) {
  TensorMap inputs;
  inputs[name] = Tensor::from_strings(rows, 1, zyvo::rt::testing::short_documents(rows, words));
  return inputs;
}

// What the answers and refusals here cost in CPU time, on every thread together, however busy the
// machine: well under this.
constexpr double kRefusalCpuSeconds = 10.0;

struct Outcome {
  zyvo::rt::StatusOr<TensorMap> result;
  double cpu_seconds;
  uint64_t peak_rise;
};

Outcome predict_measured(const Model& model, const TensorMap& inputs) {
  zyvo::rt::StatusOr<TensorMap> result(TensorMap{});
  double cpu_seconds = 0.0;
  const uint64_t rise = peak_rise([&] {
    cpu_seconds = zyvo::rt::testing::cpu_seconds_of([&] { result = model.predict(inputs, {}); });
  });
  return {std::move(result), cpu_seconds, rise};
}

// Short documents through a TF-IDF over 2,406 terms: a small request whose count, weighted and
// normalised matrices took three times its answer when the request ran whole. In blocks, the
// prediction holds its answer and the blocks in flight; a tenth of the 200,000 documents that
// were refused (bench/README.md has them whole).
TEST(RequestMemoryTest, ShortDocumentsOverTwoThousandTermsHoldTheirAnswerAndTheirBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kDocuments = 2000;
#else
  constexpr int kDocuments = 20000;
#endif
  for (const int threads : {1, 4}) {
    const std::unique_ptr<Model> model =
        load_text(zyvo::rt::testing::tfidf_model_text(2406), threads, nullptr);
    ASSERT_NE(model, nullptr);
    const TensorMap inputs = text_rows("text", kDocuments, 2406);
    const Outcome outcome = predict_measured(*model, inputs);
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.message();
    EXPECT_EQ(outcome.result.value().at("features").cols, 2406);
#if !defined(__SANITIZE_ADDRESS__)  // its redzones and quarantine keep freed memory resident
    const uint64_t answer = uint64_t{kDocuments} * 2406 * sizeof(float);
    // The answer and, for each thread, a block's values (the block budget bounds them).
    EXPECT_LT(outcome.peak_rise, answer + threads * zyvo::rt::impl::kBlockBudget)
        << threads << " threads";
    EXPECT_LT(outcome.cpu_seconds, kRefusalCpuSeconds);
#endif
  }
}

// A HashingVectorizer of 2^26 features makes rows of 256 MiB: past the block budget, no request
// could be answered, so the 174-byte file is refused at load.
TEST(RequestMemoryTest, AHashingVectorizerOfTwoToTheTwentySixColumnsIsRefusedAtLoad) {
  zyvo::ZYVOModel proto;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
inputs { name: "t" type { dtype: STRING shape: [-1, 1] } }
outputs { name: "h" type { dtype: FLOAT32 shape: [-1, 67108864] } }
nodes { name: "s" domain: "zyvo.text" op: "Tokenizer"
        inputs { name { value: "t" } } outputs { name: "k" } }
nodes { name: "v" domain: "zyvo.text" op: "HashingVectorizer"
        inputs { name { value: "k" } } outputs { name: "h" }
        attributes { name: "num_features" i: 67108864 } }
)",
                                                            &proto));
  const std::string bytes = proto.SerializeAsString();
  EXPECT_LT(bytes.size(), 200u);
  auto loaded = Model::load(bytes.data(), bytes.size(), LoadOptions{});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message(),
            "zyvo: one row of the values the model's nodes fix takes 268435456 bytes, more than "
            "the block budget of 67108864 bytes");
}

TEST(RequestMemoryTest, ListedPolynomialTermsBeyondTheAllowanceAreRefused) {
  // 78,000,000 listed terms of no factor: 8 rows would make 2.5 GB. Its term list is made when
  // the model loads, and its 312 MB are past what the file may make at load.
  const std::string text = R"(
inputs { name: "x" type { dtype: FLOAT32 shape: [-1, 1] } }
outputs { name: "y" type { dtype: FLOAT32 shape: [-1, -1] } }
nodes { name: "p" domain: "zyvo.feature" op: "PolynomialFeatures"
        inputs { name { value: "x" } } outputs { name: "y" }
        attributes { name: "powers" tensor_ref { id: "powers" } } }
tensor_entries { id: "powers" dense { name: "powers" type { dtype: FLOAT32 shape: [78000000, 0] } } }
)";
  zyvo::ZYVOModel proto;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto));
  const std::string bytes = proto.SerializeAsString();
  auto loaded = Model::load(bytes.data(), bytes.size(), LoadOptions{});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message().rfind("zyvo: node 'p': its listed term list", 0), 0u)
      << loaded.message();
}

}  // namespace
}  // namespace request_memory_test
