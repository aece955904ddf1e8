// Every model the tests and examples hold answers a batch of 100,000 rows within its
// working-memory allowance, on one thread and split over a pool.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/api/model.h"
#include "support/fixture_list.h"
#include "support/fixture_models.h"

namespace working_memory_models_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::InputSpec;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr int kRows = 100000;

// Every encoded model file: the fixtures, the recipes and the examples.
std::vector<std::string> every_model_file() {
  std::vector<std::string> files;
  for (const std::string& fixture : zyvo::rt::testing::every_fixture()) {
    files.push_back(zyvo::rt::testing::fixture_path(fixture));
  }
  for (const char* dir : {"/recipes", "/examples/models"}) {
    const std::filesystem::path root = std::string(ZYVO_BINARY_DIR) + dir;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().extension() == ".zyvo") files.push_back(entry.path().string());
    }
  }
  return files;
}

int declared_columns(const InputSpec& spec) {
  int64_t cols = 1;
  for (size_t k = 1; k < spec.shape.size(); ++k) {
    if (spec.shape[k] > 0) cols *= spec.shape[k];
  }
  return static_cast<int>(std::min<int64_t>(cols, 256));
}

// `rows` rows of every declared input: small whole numbers and ordinary values, or short texts.
TensorMap inputs_of(const std::vector<InputSpec>& specs, int rows) {
  static const char* kTexts[] = {"the cat sat",        "Hello  World", "red",
                                 "one two three four", "blue,green",   "a"};
  std::mt19937 rng(7);
  TensorMap inputs;
  for (const InputSpec& spec : specs) {
    const int cols = declared_columns(spec);
    const size_t cells = static_cast<size_t>(rows) * cols;
    if (spec.dtype == DataType::STRING || spec.dtype == DataType::BYTES) {
      std::vector<std::string> text(cells);
      for (std::string& s : text) s = kTexts[rng() % std::size(kTexts)];
      inputs[spec.name] = Tensor::from_strings(rows, cols, std::move(text));
    } else {
      std::vector<float> values(cells);
      for (float& v : values) v = static_cast<float>(rng() % 8) * 0.5f - 1.0f;
      inputs[spec.name] = Tensor::from_floats(rows, cols, std::move(values));
    }
  }
  return inputs;
}

TEST(WorkingMemoryModelsTest, EveryModelAnswersOneHundredThousandRowsWithinItsAllowance) {
  int answered = 0;
  for (const int threads : {1, 4}) {
    for (const std::string& file : every_model_file()) {
      LoadOptions options;
      options.n_threads = threads;
      options.run_verification = false;
      options.run_warmup = false;
      auto loaded = Model::load(file, options);
      if (!loaded.ok()) continue;  // fixtures of refused files
      const Model& model = *loaded.value();
      // A model that cannot answer these rows at all (a fixture of a failing graph) says
      // nothing about memory.
      if (!model.predict(inputs_of(model.inputs(), 100), {}).ok()) continue;
      const auto result = model.predict(inputs_of(model.inputs(), kRows), {});
      EXPECT_TRUE(result.ok()) << file << " on " << threads << " threads: " << result.message();
      if (!result.ok()) {
        EXPECT_NE(result.status().code(), ErrorCode::REQUEST_TOO_LARGE) << file;
      }
      ++answered;
    }
  }
  EXPECT_GT(answered, 100);
}

}  // namespace
}  // namespace working_memory_models_test
