// Anomaly scoring: an isolation forest of 100 trees, and the local outlier factor over 2,000
// reference rows, against plain loops: the forest walk without the node's range guards, and a
// LOF score that scans the references twice (neighbours, then again for the density) with an
// in-order scalar distance. Then the LOF's load-time tables, the elliptic envelope's identity
// precision stored against formed without a matrix, the kernel one-class SVM's batch of kernel rows
// against its one-pair scores, and a forest and a one-class SVM through the public model API on
// batches of every size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench/model_batches.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/common/vector_sums.h"

namespace {

namespace impl = zyvo::rt::impl;

constexpr int kTrees = 100;
constexpr int kFeatures = 8;
constexpr int kRows = 256;
constexpr int kReferenceRows = 2000;
constexpr int kNeighbours = 20;

std::vector<double> random_rows(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> value(0, 1);
  std::vector<double> out(static_cast<size_t>(rows) * cols);
  for (double& v : out) v = value(rng);
  return out;
}

// A full tree of the given depth with random splits; leaves credit their depth.
impl::IsolationTree random_tree(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> feature(0, kFeatures - 1);
  std::normal_distribution<double> threshold(0, 1);
  impl::IsolationTree t;
  const int n = (1 << (depth + 1)) - 1;
  for (int i = 0; i < n; ++i) {
    const bool leaf = i >= (1 << depth) - 1;
    t.is_leaf.push_back(leaf ? 1 : 0);
    t.split_feature.push_back(leaf ? -1 : feature(rng));
    t.threshold.push_back(leaf ? 0.0 : threshold(rng));
    t.children_offset.push_back(leaf ? -1 : static_cast<int>(t.children.size()));
    t.children_count.push_back(leaf ? 0 : 2);
    if (!leaf) {
      t.children.push_back(2 * i + 1);
      t.children.push_back(2 * i + 2);
    }
    t.leaf_value.push_back(leaf ? depth + 1.5 : 0.0);
  }
  return t;
}

const impl::AnomalyDetectionNode::Impl& record(const std::unique_ptr<impl::GraphNode>& node) {
  return dynamic_cast<const impl::AnomalyDetectionNode&>(*node).impl();
}

std::unique_ptr<impl::GraphNode> forest() {
  std::mt19937 rng(17);
  std::vector<impl::IsolationTree> trees;
  for (int t = 0; t < kTrees; ++t) trees.push_back(random_tree(rng, 8));
  return impl::make_isolation_forest_node(std::move(trees), 256, -0.5, {});
}

void BM_IsolationForestNode(benchmark::State& state) {
  const auto node = forest();
  const auto& m = record(node);
  const std::vector<double> X = random_rows(kRows, kFeatures, 3);
  for (auto _ : state) {
    double total = 0;
    for (int r = 0; r < kRows; ++r) total += m.score_one(X.data() + r * kFeatures);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_IsolationForestNode);

// The walk of a well-formed tree with no guards at all.
void BM_IsolationForestPlainLoop(benchmark::State& state) {
  const auto node = forest();
  const auto& m = record(node);
  const std::vector<double> X = random_rows(kRows, kFeatures, 3);
  const double c = 2.0 * (std::log(255.0) + 0.5772156649015329) - 2.0 * 255.0 / 256.0;
  for (auto _ : state) {
    double total = 0;
    for (int r = 0; r < kRows; ++r) {
      const double* row = X.data() + r * kFeatures;
      double sum = 0;
      for (const impl::IsolationTree& t : m.trees) {
        int node_id = 0;
        while (!t.is_leaf[node_id]) {
          const int slot = t.children_offset[node_id];
          node_id =
              t.children[row[t.split_feature[node_id]] <= t.threshold[node_id] ? slot : slot + 1];
        }
        sum += t.leaf_value[node_id];
      }
      total += -std::exp2(-(sum / kTrees) / c);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_IsolationForestPlainLoop);

constexpr int kQueries = 64;

std::unique_ptr<impl::GraphNode> lof(int n_features) {
  return impl::make_local_outlier_factor_node(random_rows(kReferenceRows, n_features, 5),
                                              kReferenceRows, n_features, kNeighbours, "euclidean",
                                              2.0, -1.5, {});
}

void BM_LofNode(benchmark::State& state) {
  const int nf = static_cast<int>(state.range(0));
  const auto node = lof(nf);
  const auto& m = record(node);
  const std::vector<double> Q = random_rows(kQueries, nf, 7);
  for (auto _ : state) {
    double total = 0;
    for (int q = 0; q < kQueries; ++q) total += m.score_one(Q.data() + q * nf);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_LofNode)->Arg(4)->Arg(32);

// The node's own path for a batch of rows (score_rows: the blocked search, whose bound skips most
// pairs' powers at p = 3) against score_one one row at a time (knn's full scan, every pair's
// distance), the same scores bit for bit (LocalOutlierFactorTest.BlocksOfRowsScoreAsScoreOneDoes).
// Arguments: features, the Minkowski exponent in hundredths, 1 for the batch.
void BM_LofScores(benchmark::State& state) {
  const int nf = static_cast<int>(state.range(0));
  const double p = static_cast<double>(state.range(1)) / 100;
  const bool batch = state.range(2) != 0;
  const auto node =
      impl::make_local_outlier_factor_node(random_rows(kReferenceRows, nf, 5), kReferenceRows, nf,
                                           kNeighbours, "minkowski", p, -1.5, {});
  const auto& m = record(node);
  const std::vector<double> Q = random_rows(kQueries, nf, 7);
  std::vector<double> scores(kQueries);
  for (auto _ : state) {
    if (batch) {
      m.score_rows(Q.data(), kQueries, nf, scores.data());
    } else {
      for (int q = 0; q < kQueries; ++q) scores[q] = m.score_one(Q.data() + q * nf);
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_LofScores)
    ->ArgNames({"d", "p100", "batch"})
    ->ArgsProduct({{4, 32}, {200, 300}, {0, 1}});

// Two scans per row, as the density is written on its own, with the in-order scalar distance.
void BM_LofPlainLoop(benchmark::State& state) {
  const int nf = static_cast<int>(state.range(0));
  const auto node = lof(nf);
  const auto& m = record(node);
  const std::vector<double> Q = random_rows(kQueries, nf, 7);
  std::vector<std::pair<double, int>> pairs(kReferenceRows);
  auto scan = [&](const double* query) {
    for (int i = 0; i < kReferenceRows; ++i) {
      pairs[i] = {
          std::sqrt(impl::reference::squared_distance(query, m.reference.data() + i * nf, nf)), i};
    }
    std::partial_sort(pairs.begin(), pairs.begin() + kNeighbours, pairs.end());
  };
  for (auto _ : state) {
    double total = 0;
    for (int q = 0; q < kQueries; ++q) {
      const double* query = Q.data() + q * nf;
      scan(query);
      double lrd_sum = 0;
      for (int j = 0; j < kNeighbours; ++j) lrd_sum += m.lrd[pairs[j].second];
      scan(query);
      double reach = 0;
      for (int j = 0; j < kNeighbours; ++j) {
        reach += std::max(pairs[j].first, m.k_distance[pairs[j].second]);
      }
      const double l = 1.0 / (reach / kNeighbours + 1e-10);
      total += -lrd_sum / (kNeighbours * l);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_LofPlainLoop)->Arg(4)->Arg(32);

// The load-time tables of the local outlier factor: samples x features as the arguments. Without
// features the tables are filled directly; with them every pair of samples is visited twice.
void BM_LofPrecompute(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int nf = static_cast<int>(state.range(1));
  const std::vector<double> reference = random_rows(samples, nf, 5);
  for (auto _ : state) {
    auto node = impl::make_local_outlier_factor_node(reference, samples, nf, kNeighbours,
                                                     "euclidean", 2.0, -1.5, {});
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_LofPrecompute)
    ->Args({65000, 0})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({2000, 8})
    ->Unit(benchmark::kMillisecond);

// The elliptic envelope over 500 features: a stored identity precision against the identity the
// node forms without a matrix (the same scores, bit for bit).
void BM_EllipticEnvelopeIdentity(benchmark::State& state) {
  constexpr int kEnvelopeFeatures = 500;
  const bool stored = state.range(0) != 0;
  std::vector<double> identity;
  if (stored) {
    identity.assign(static_cast<size_t>(kEnvelopeFeatures) * kEnvelopeFeatures, 0.0);
    for (int i = 0; i < kEnvelopeFeatures; ++i) identity[i * (kEnvelopeFeatures + 1)] = 1.0;
  }
  const auto node = impl::make_elliptic_envelope_node(random_rows(1, kEnvelopeFeatures, 9),
                                                      identity, kEnvelopeFeatures, 0.0, {});
  const auto& m = record(node);
  const std::vector<double> X = random_rows(kQueries, kEnvelopeFeatures, 4);
  for (auto _ : state) {
    double total = 0;
    for (int q = 0; q < kQueries; ++q) total += m.score_one(X.data() + q * kEnvelopeFeatures);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_EllipticEnvelopeIdentity)->Arg(1)->Arg(0);

// The kernel one-class SVM over 20 features, 1,000 support vectors: the node's batch of kernel
// rows (tiled sums, exponentials eight at a time) against score_one, one pair at a time, over
// the same rows (the same scores, bit for bit). Arguments: the kernel and 1 for the batch.
constexpr int kOneClassFeatures = 20;
constexpr int kOneClassSupport = 1000;

void BM_OneClassSvmScores(benchmark::State& state) {
  const auto kernel = static_cast<impl::AnomalyKernel>(state.range(0));
  const bool batch = state.range(1) != 0;
  const auto node = impl::make_one_class_svm_node(
      kernel, random_rows(kOneClassSupport, kOneClassFeatures, 11),
      random_rows(1, kOneClassSupport, 12), 0.25, 1.0 / kOneClassFeatures, 3, 0.0, kOneClassSupport,
      kOneClassFeatures, 0.0, {});
  const auto& m = record(node);
  const std::vector<double> X = random_rows(kRows, kOneClassFeatures, 13);
  std::vector<double> scores(kRows);
  for (auto _ : state) {
    if (batch) {
      m.score_rows(X.data(), kRows, kOneClassFeatures, scores.data());
    } else {
      for (int r = 0; r < kRows; ++r) scores[r] = m.score_one(X.data() + r * kOneClassFeatures);
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OneClassSvmScores)
    ->ArgNames({"kernel", "batch"})
    ->Args({static_cast<int>(impl::AnomalyKernel::RBF), 1})
    ->Args({static_cast<int>(impl::AnomalyKernel::RBF), 0})
    ->Args({static_cast<int>(impl::AnomalyKernel::POLY), 1})
    ->Args({static_cast<int>(impl::AnomalyKernel::POLY), 0});

// The body of a model of one anomaly-detection node named `name` over FLOAT32 rows "x" of
// `features` values, with its score, decision and label as the outputs.
zyvo::AnomalyDetection* anomaly_model(zyvo::ZYVOModel& message, int features, const char* name) {
  zyvo_bench::declare_io(
      message, features,
      {{"score", zyvo::FLOAT64}, {"decision", zyvo::FLOAT64}, {"prediction", zyvo::FLOAT64}});
  zyvo::Node* node = message.add_nodes();
  node->set_name(name);
  node->add_inputs()->mutable_name()->set_value("x");
  for (const char* output : {"score", "decision", "prediction"}) {
    node->add_outputs()->set_name(output);
  }
  return node->mutable_anomaly_detection();
}

// The yardstick forest through the public model API: 100 full isolation trees of depth 8
// (max_samples 256) over 20 features, scores, decisions and labels, on FLOAT32 rows.
constexpr int kModelFeatures = 20;

zyvo::ZYVOModel isolation_forest_message() {
  zyvo::ZYVOModel message;
  zyvo::IsolationForest* forest =
      anomaly_model(message, kModelFeatures, "forest")->mutable_isolation_forest();
  forest->set_max_samples(256);
  forest->mutable_offset()->set_double_value(-0.5);
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> feature(0, kModelFeatures - 1);
  std::normal_distribution<double> threshold(0, 0.5);
  constexpr int kDepth = 8;
  const int nodes = (1 << (kDepth + 1)) - 1;
  for (int t = 0; t < 100; ++t) {
    zyvo::Tree* tree = forest->add_trees();
    tree->set_num_nodes(nodes);
    std::vector<double> thresholds, leaves;
    for (int i = 0; i < nodes; ++i) {
      const bool leaf = i >= (1 << kDepth) - 1;
      tree->add_node_kind(leaf ? zyvo::Tree::LEAF : zyvo::Tree::BRANCH);
      tree->add_split_feature(leaf ? -1 : feature(rng));
      tree->add_children_offset(leaf ? -1 : tree->children_index_size());
      tree->add_children_count(leaf ? 0 : 2);
      if (!leaf) {
        tree->add_children_index(2 * i + 1);
        tree->add_children_index(2 * i + 2);
      }
      thresholds.push_back(leaf ? 0.0 : threshold(rng));
      leaves.push_back(leaf ? kDepth + 1.5 : 0.0);
    }
    zyvo_bench::set_values(tree->mutable_split_threshold(), {nodes}, thresholds, true);
    zyvo_bench::set_values(tree->mutable_leaf_value(), {nodes}, leaves, true);
  }
  return message;
}

void BM_IsolationForestModel(benchmark::State& state) {
  static const auto loaded = zyvo_bench::load_model(isolation_forest_message());
  zyvo_bench::run_batches(state, *loaded, kModelFeatures);
}
BENCHMARK(BM_IsolationForestModel)
    ->Name("BM_IsolationForestModel/100_trees_depth_8")
    ->Apply(zyvo_bench::batch_sizes);

// The kernel one-class SVM above (RBF, gamma 1/20, in double) through the public model API, with
// its score, decision and label.
zyvo::ZYVOModel one_class_svm_message() {
  zyvo::ZYVOModel message;
  zyvo::OneClassSVM* svm =
      anomaly_model(message, kOneClassFeatures, "one_class_svm")->mutable_one_class_svm();
  svm->mutable_offset()->set_double_value(-0.5);
  zyvo::KernelSVM* kernel = svm->mutable_kernel_svm();
  kernel->set_kernel_type(zyvo::KernelSVM::RBF);
  kernel->mutable_gamma()->set_double_value(1.0 / kOneClassFeatures);
  zyvo_bench::set_values(kernel->mutable_support_vectors(), {kOneClassSupport, kOneClassFeatures},
                         random_rows(kOneClassSupport, kOneClassFeatures, 11), true);
  zyvo_bench::set_values(kernel->mutable_dual_coefficients(), {1, kOneClassSupport},
                         random_rows(1, kOneClassSupport, 12), true);
  zyvo_bench::set_values(kernel->mutable_intercept(), {1}, {0.25}, true);
  return message;
}

void BM_OneClassSvmModel(benchmark::State& state) {
  static const auto loaded = zyvo_bench::load_model(one_class_svm_message());
  zyvo_bench::run_batches(state, *loaded, kOneClassFeatures);
}
BENCHMARK(BM_OneClassSvmModel)
    ->Name("BM_OneClassSvmModel/rbf_1000x20")
    ->Apply(zyvo_bench::batch_sizes);

}  // namespace
