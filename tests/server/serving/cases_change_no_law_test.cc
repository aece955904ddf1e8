// Verification cases change no row law: every example, recipe and fixture model that carries cases
// (kept, as the guide shows, under the names of the model's inputs and outputs) follows the rows
// exactly as the same file without them, and its concurrent requests are merged by the batcher as
// they are without them, each answered with the bits it gets alone.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/loader/tensor_values.h"
#include "server/serving/batcher.h"
#include "support/fixture_list.h"
#include "support/same_answer.h"

namespace zyvo_server {
namespace cases_change_no_law_test {
namespace {

using namespace std::chrono_literals;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::OutputRows;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::expect_same_answer;
using Result = zyvo::rt::StatusOr<TensorMap>;

// Requests sent at once to one batcher, which may merge them all.
constexpr int kConcurrent = 3;

struct ModelFile {
  std::string name;
  zyvo::ZYVOModel proto;
  bool shipped = false;  // an example or a recipe: a file a new user runs as it is
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The model texts under `root`/<name>/1/model.pbtxt.
void add_model_texts(const std::filesystem::path& root, const std::string& area,
                     std::vector<ModelFile>& files) {
  std::set<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::filesystem::path path = entry.path() / "1" / "model.pbtxt";
    if (std::filesystem::exists(path)) paths.insert(path);
  }
  for (const std::filesystem::path& path : paths) {
    ModelFile file{area + "/" + path.parent_path().parent_path().filename().string(), {}, true};
    if (!google::protobuf::TextFormat::ParseFromString(file_text(path), &file.proto)) {
      ADD_FAILURE() << "not a model text: " << path;
      continue;
    }
    files.push_back(std::move(file));
  }
}

// Every example, recipe and fixture model with verification cases.
std::vector<ModelFile> models_with_cases() {
  std::vector<ModelFile> files;
  const std::filesystem::path source(ZYVO_SOURCE_DIR);
  add_model_texts(source / "examples" / "models", "examples", files);
  add_model_texts(source / "examples" / "recipes" / "models", "recipes", files);
  for (const std::string& fixture : zyvo::rt::testing::every_fixture()) {
    ModelFile file{"fixtures/" + fixture, {}, false};
    const std::string bytes =
        file_text(std::filesystem::path(ZYVO_FIXTURE_DIR) / (fixture + ".zyvo"));
    if (!file.proto.ParseFromString(bytes)) continue;  // a fixture of bytes that are no model
    files.push_back(std::move(file));
  }
  std::erase_if(files, [](const ModelFile& f) { return f.proto.verification().cases().empty(); });
  return files;
}

// The ids the verification and warm-up cases name.
std::set<std::string> case_ids(const zyvo::ZYVOModel& model) {
  std::set<std::string> ids;
  for (const zyvo::VerificationCase& c : model.verification().cases()) {
    for (const zyvo::TensorRef& ref : c.inputs()) ids.insert(ref.id());
    for (const zyvo::TensorRef& ref : c.expected_outputs()) ids.insert(ref.id());
  }
  for (const zyvo::WarmupCase& c : model.warmup().cases()) {
    for (const zyvo::TensorRef& ref : c.inputs()) ids.insert(ref.id());
  }
  return ids;
}

// The same file without its cases and the tensor entries only they name.
zyvo::ZYVOModel without_cases(const zyvo::ZYVOModel& model) {
  const std::set<std::string> ids = case_ids(model);
  zyvo::ZYVOModel bare = model;
  bare.clear_verification();
  bare.clear_warmup();
  bare.clear_tensor_entries();
  for (const zyvo::TensorEntry& entry : model.tensor_entries()) {
    if (ids.count(entry.id()) == 0) *bare.add_tensor_entries() = entry;
  }
  return bare;
}

std::shared_ptr<Model> load(const zyvo::ZYVOModel& proto) {
  std::string bytes;
  proto.SerializeToString(&bytes);
  LoadOptions options;
  options.n_threads = 1;
  options.run_warmup = false;  // the cases are checked; their repeats add nothing here
  auto loaded = Model::load(bytes.data(), bytes.size(), options);
  return loaded.ok() ? std::shared_ptr<Model>(std::move(loaded).value()) : nullptr;
}

// The inputs of verification case k, as the model's inputs name them.
TensorMap case_inputs(const zyvo::ZYVOModel& model, int k) {
  TensorMap inputs;
  const zyvo::VerificationCase& c = model.verification().cases(k);
  for (const zyvo::TensorRef& ref : c.inputs()) {
    for (const zyvo::TensorEntry& entry : model.tensor_entries()) {
      if (entry.id() != ref.id() || !entry.has_dense()) continue;
      const std::string name = entry.dense().name().empty() ? entry.id() : entry.dense().name();
      inputs.insert_or_assign(name, zyvo::rt::impl::tensor_from_proto(entry.dense()));
    }
  }
  return inputs;
}

// What the batcher does with kConcurrent requests sent at once: how many predictions it made,
// each request's answer compared with the one it gets alone.
int predictions_for_concurrent_requests(const std::string& what, const ModelFile& file,
                                        const std::shared_ptr<Model>& model) {
  std::atomic<int> predictions{0};
  Batcher batcher(
      [&](const TensorMap& inputs, const std::vector<std::string>& names) {
        predictions.fetch_add(1);
        return model->predict(inputs, names);
      },
      "cases_change_no_law", kConcurrent, 10000ms, nullptr,
      [&](const std::string& name) { return model->output_rows(name); });
  std::vector<TensorMap> requests;
  std::vector<std::future<Result>> answers;
  for (int j = 0; j < kConcurrent; ++j) {
    requests.push_back(case_inputs(file.proto, j % file.proto.verification().cases_size()));
    answers.push_back(batcher.submit(requests.back(), {}));
  }
  for (int j = 0; j < kConcurrent; ++j) {
    expect_same_answer({what, "alone", "sent with others"}, model->predict(requests[j], {}),
                       answers[j].get(), 0);
  }
  return predictions.load();
}

TEST(CasesChangeNoLaw, AModelWithCasesSplitsAndMergesAsWithout) {
  const std::vector<ModelFile> files = models_with_cases();
  ASSERT_FALSE(files.empty());
  for (const ModelFile& file : files) {
    SCOPED_TRACE(file.name);
    const std::shared_ptr<Model> with = load(file.proto);
    if (!with) {
      EXPECT_FALSE(file.shipped) << "an example or recipe the loader refuses";
      continue;  // a fixture of a file the loader refuses
    }
    const std::shared_ptr<Model> bare = load(without_cases(file.proto));
    ASSERT_NE(bare, nullptr) << "loads with its cases only";
    for (const zyvo::rt::OutputSpec& spec : with->outputs()) {
      EXPECT_EQ(with->output_rows(spec.name), bare->output_rows(spec.name))
          << "output '" << spec.name << "'";
    }
    const int merged =
        predictions_for_concurrent_requests(file.name + " with its cases", file, with);
    std::cout << file.name << ": " << merged << " predictions for " << kConcurrent
              << " concurrent requests\n";
    EXPECT_EQ(merged, predictions_for_concurrent_requests(file.name + " without", file, bare));
    // Every shipped model answers row by row: a new user's concurrent requests are one batch.
    if (file.shipped) {
      EXPECT_EQ(merged, 1);
    }
  }
}

}  // namespace
}  // namespace cases_change_no_law_test
}  // namespace zyvo_server
