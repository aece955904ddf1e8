// A soft vote of two forest classifiers on the model's pool: two forests of 100 complete trees of
// depth 6 over 20 features (tests/support/random_forest.h, seeds 3 and 4) whose sigmoid
// probabilities SoftVote averages with weights 2 and 1, the shape of scikit-learn's soft
// VotingClassifier. One call on R rows with 1 thread, with 4 (split over the pool), and with 4 but
// a split threshold above the rows (the whole request on the calling thread, as a model whose
// vote is not known to follow the rows runs). bench/README.md has a run and its results.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "support/random_forest.h"

namespace {

using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr int kFeatures = 20;

// Forest `seed`'s node, writing its label and probabilities under `suffix`, in `model`.
void add_forest(zyvo::ZYVOModel& model, uint32_t seed, const std::string& suffix) {
  zyvo::ZYVOModel forest = zyvo::rt::testing::random_forest(100, 6, kFeatures, seed);
  zyvo::Node node = forest.nodes(0);
  node.set_name("forest_" + suffix);
  node.clear_outputs();
  node.add_outputs()->set_name("label_" + suffix);
  node.add_outputs()->set_name("probabilities_" + suffix);
  node.mutable_tree_ensemble()->set_post_transform(zyvo::SIGMOID);
  if (model.inputs().empty()) *model.add_inputs() = forest.inputs(0);
  *model.add_nodes() = std::move(node);
}

std::string soft_vote_model() {
  zyvo::ZYVOModel model;
  add_forest(model, 3, "a");
  add_forest(model, 4, "b");
  for (const char* name : {"probabilities", "label"}) {
    zyvo::OutputSpec* output = model.add_outputs();
    output->set_name(name);
    output->mutable_type()->set_dtype(zyvo::FLOAT32);
    output->mutable_type()->add_shape(-1);
    output->mutable_type()->add_shape(std::string(name) == "label" ? 1 : 2);
  }
  zyvo::Node* vote = model.add_nodes();
  vote->set_name("vote");
  vote->set_domain("zyvo.core");
  vote->set_op("SoftVote");
  vote->add_inputs()->mutable_name()->set_value("probabilities_a");
  vote->add_inputs()->mutable_name()->set_value("probabilities_b");
  vote->add_outputs()->set_name("probabilities");
  vote->add_outputs()->set_name("label");
  zyvo::Attribute* weights = vote->add_attributes();
  weights->set_name("weights");
  weights->mutable_float64s()->add_values(2);
  weights->mutable_float64s()->add_values(1);
  return model.SerializeAsString();
}

std::unique_ptr<zyvo::rt::Model> load(int threads, int min_rows_per_worker) {
  const std::string bytes = soft_vote_model();
  zyvo::rt::LoadOptions options;
  options.n_threads = threads;
  options.min_rows_per_worker = min_rows_per_worker;
  auto loaded = zyvo::rt::Model::load(bytes.data(), bytes.size(), options);
  return loaded.ok() ? std::move(loaded).value() : nullptr;
}

// range(0): rows; range(1): threads; range(2): 1 to keep the request whole.
void BM_SoftVote(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::unique_ptr<zyvo::rt::Model> model = load(threads, state.range(2) ? rows + 1 : 64);
  if (!model) {
    state.SkipWithError("the model does not load");
    return;
  }
  std::vector<float> values(static_cast<size_t>(rows) * kFeatures);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
  }
  TensorMap inputs;
  inputs["x"] = Tensor::from_floats(rows, kFeatures, std::move(values));
  state.counters["per_row"] =
      model->output_rows("probabilities") == zyvo::rt::OutputRows::kPerRow ? 1 : 0;
  for (auto _ : state) {
    auto result = model->predict(inputs, {});
    if (!result.ok()) {
      state.SkipWithError(result.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SoftVote)
    ->ArgNames({"rows", "threads", "whole"})
    ->Args({1000, 1, 0})
    ->Args({1000, 4, 1})
    ->Args({1000, 4, 0})
    ->Args({100000, 1, 0})
    ->Args({100000, 4, 1})
    ->Args({100000, 4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
