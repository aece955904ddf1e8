// The feature-schema node in batch mode against one value per feature, and the one-hot encoder
// node over text, on the calling thread.
#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/nodes/model_schema_node.h"
#include "runtime/nodes/one_hot_node.h"

namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::impl::DomainKind;
using zyvo::rt::impl::ModelSchemaNode;
using zyvo::rt::impl::OHENode;
using zyvo::rt::impl::ValueStore;

// Ties the two builders together: random_input makes x this many columns wide and make_schema
// reads columns 0 to kFeatures - 1 of it, so both must use the same count.
constexpr int kFeatures = 8;

// Eight features of x with a missing replacement and a [0, 1] domain with extremes; 5 % NaN.
std::unique_ptr<ModelSchemaNode> make_schema(bool batch) {
  auto node = std::make_unique<ModelSchemaNode>();
  for (int j = 0; j < kFeatures; ++j) {
    zyvo::rt::impl::SchemaFeature f;
    f.name = "f" + std::to_string(j);
    f.source = "x";
    f.index = j;
    f.missing_policy = zyvo::rt::impl::MISSING_AS_VALUE;
    f.outlier_policy = zyvo::rt::impl::OUTLIER_AS_EXTREME;
    f.domain.kind = DomainKind::CONTINUOUS;
    // random_input draws from -0.5 to 1.5, so about half of the values that are not NaN fall
    // outside this interval and reach the outlier policy.
    f.domain.intervals.push_back({0.0f, 1.0f, false, false});
    node->features.push_back(f);
  }
  node->batch_mode = batch;
  if (batch) node->batch_name = "x__batch__";
  return node;
}

// The fixed seed gives the batch and per-feature runs the same matrix for a given row count, so
// their times can be compared.
Tensor random_input(int rows) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  std::vector<float> data(static_cast<size_t>(rows) * kFeatures);
  // One draw in 20 on average becomes NaN, which exercises the missing policy set in make_schema.
  for (float& v : data) v = rng() % 20 == 0 ? std::numeric_limits<float>::quiet_NaN() : value(rng);
  return Tensor::from_floats(rows, kFeatures, std::move(data));
}

void BM_SchemaNode(benchmark::State& state, bool batch) {
  const int rows = static_cast<int>(state.range(0));
  const auto node = make_schema(batch);
  const Tensor input = random_input(rows);
  for (auto _ : state) {
    // A new store per iteration keeps the outputs of one execute from being there at the next; its
    // set-up is timed in both modes alike.
    ValueStore store;
    store.values["x"] = input;
    benchmark::DoNotOptimize(node->execute(store, rows));
  }
  // Items are cells, not rows: 1,000 rows count as 8,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * rows * kFeatures);
}
BENCHMARK_CAPTURE(BM_SchemaNode, batch, true)->Arg(1)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_SchemaNode, per_feature, false)->Arg(1)->Arg(1000)->Arg(100000);

// Two text groups of 12 and 4 categories, one output.
void BM_OneHotText(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  OHENode node;
  node.inputs = {"x"};
  node.outputs = {"out"};
  const int counts[] = {12, 4};
  for (int g = 0; g < 2; ++g) {
    node.category_index.emplace_back();
    for (int p = 0; p < counts[g]; ++p) {
      node.category_index.back().emplace("category_" + std::to_string(g) + "_" + std::to_string(p),
                                         p);
    }
    node.category_count.push_back(counts[g]);
    // Ends at 12 + 4 = 16, the sum of category_count; the two must stay in step.
    node.total_width += counts[g];
  }
  Tensor input;
  input.dtype = DataType::STRING;
  input.rows = rows;
  input.cols = 2;
  input.extras = std::make_unique<Tensor::Extras>();
  std::mt19937 rng(11);
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < 2; ++g) {
      // Cells go in row by row, so group g of row r is at r * 2 + g. The + 1 lets the draw reach
      // counts[g], a name absent from category_index: "category_0_12" about once in 13 cells,
      // "category_1_4" about once in 5.
      input.extras->strings.push_back("category_" + std::to_string(g) + "_" +
                                      std::to_string(rng() % (counts[g] + 1)));
    }
  }
  // Filled once outside the loop, so input set-up is not timed here, unlike in BM_SchemaNode.
  ValueStore store;
  store.values["x"] = input;
  for (auto _ : state) benchmark::DoNotOptimize(node.execute(store, rows));
  state.SetItemsProcessed(state.iterations() * rows * 2);
}
BENCHMARK(BM_OneHotText)->Arg(1)->Arg(1000)->Arg(100000);

}  // namespace
