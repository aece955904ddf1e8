// Small requests and small files that would make a prediction hold gigabytes: each is answered
// within its working-memory allowance or fails cleanly, fast, with a message naming the allowance,
// and the process's peak resident memory while it runs stays under that allowance. The model
// answers the next, ordinary request.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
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

// A refusal costs the tokenising it needs to know the request is too large, never the matrices
// it refuses: well under this in CPU time, on every thread together, however busy the machine.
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

// The allowance a request of `inputs` gets from a model whose file fixes `row_bytes` per row.
uint64_t allowance_of(const TensorMap& inputs, uint64_t row_bytes) {
  const int rows = inputs.begin()->second.rows;
  return zyvo::rt::impl::allowance_for(
      zyvo::rt::impl::brought_bytes(inputs),
      zyvo::rt::impl::model_share(static_cast<uint64_t>(rows) * row_bytes));
}

void expect_refused_cleanly(const Outcome& outcome, const TensorMap& inputs,
                            uint64_t row_bytes = 0) {
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.status().code(), ErrorCode::REQUEST_TOO_LARGE);
  EXPECT_NE(
      outcome.result.message().find("working-memory allowance of " +
                                    std::to_string(allowance_of(inputs, row_bytes)) + " bytes"),
      std::string::npos)
      << outcome.result.message();
  // A width no table of the file fixes (a bare num_features) buys the request nothing.
  if (row_bytes == 0) {
    EXPECT_EQ(outcome.result.message().find("its model fixes"), std::string::npos)
        << outcome.result.message();
  }
#if !defined(__SANITIZE_ADDRESS__)  // its redzones and quarantine keep freed memory resident
  EXPECT_LT(outcome.cpu_seconds, kRefusalCpuSeconds);
  EXPECT_LT(outcome.peak_rise, allowance_of(inputs, row_bytes));
#endif
}

TEST(RequestMemoryTest, TwoHundredThousandShortDocumentsOverTwoThousandTermsAreRefused) {
  for (const int threads : {1, 4}) {
    const std::unique_ptr<Model> model =
        load_text(zyvo::rt::testing::tfidf_model_text(2406), threads, nullptr);
    ASSERT_NE(model, nullptr);
    // About 1.2 MB of JSON: the count, weighted and normalised matrices would be 1.9 GB each.
    const TensorMap inputs = text_rows("text", 200000, 2406);
    const Outcome outcome = predict_measured(*model, inputs);
    // The counts and the weights are as wide as the vocabulary, but the model's share stops at
    // its ceiling, short of them: refused before any work.
    expect_refused_cleanly(outcome, inputs, 2 * 2406 * sizeof(float));

    const auto next = model->predict(text_rows("text", 2000, 2406), {});
    ASSERT_TRUE(next.ok()) << next.message();
    EXPECT_EQ(next.value().at("features").cols, 2406);
  }
}

TEST(RequestMemoryTest, AHashingVectorizerOfTwoToTheTwentySixColumnsRefusesThirtyOneRows) {
  size_t file_bytes = 0;
  const std::unique_ptr<Model> model = load_text(R"(
inputs { name: "t" type { dtype: STRING shape: [-1, 1] } }
outputs { name: "h" type { dtype: FLOAT32 shape: [-1, 67108864] } }
nodes { name: "s" domain: "zyvo.text" op: "Tokenizer"
        inputs { name { value: "t" } } outputs { name: "k" } }
nodes { name: "v" domain: "zyvo.text" op: "HashingVectorizer"
        inputs { name { value: "k" } } outputs { name: "h" }
        attributes { name: "num_features" i: 67108864 } }
)",
                                                 2, &file_bytes);
  ASSERT_NE(model, nullptr);
  EXPECT_LT(file_bytes, 200u);
  const TensorMap inputs = text_rows("t", 31, 5);  // 7.75 GiB of output
  expect_refused_cleanly(predict_measured(*model, inputs), inputs);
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
