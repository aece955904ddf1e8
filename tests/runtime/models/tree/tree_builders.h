// Small builders of flat trees and tree models for the tree-kernel tests, and an independent
// row-by-row reference predictor to check every walk against. Test-only; not thread-safe
// beyond what the built models themselves allow.
#pragma once

// The tests spell model options with designated initializers and leave the rest at their
// defaults, which GCC 12 reports as missing initializers although nothing is left unset.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/core/tensor.h"
#include "runtime/expr/expr.h"
#include "runtime/expr/predicate_eval.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/tree/aggregation_scale.h"
#include "runtime/models/tree/compact_forest.h"
#include "runtime/models/tree/flat_tree.h"
#include "runtime/models/tree/tree_engine.h"
#include "runtime/models/tree/tree_flags.h"

namespace zyvo::rt::impl::testing {

inline constexpr int kSecondChild = -2;  // default child: the node's second child

// Nodes are added in index order; node 0 is the root.
class TreeBuilder {
 public:
  explicit TreeBuilder(int leaf_width = 1) : leaf_width_(leaf_width) {}

  TreeBuilder& branch(int feature, double threshold, int first, int second,
                      SplitOp op = SplitOp::LESS_THAN, int default_child = kSecondChild) {
    nodes_.push_back({feature, threshold, first, second,
                      default_child == kSecondChild ? second : default_child, op, 0.0, -1, 0, 0});
    return *this;
  }
  // A category split (IN_SET or NOT_IN_SET) over `categories`.
  TreeBuilder& category_branch(int feature, std::vector<int32_t> categories, int first, int second,
                               SplitOp op = SplitOp::IN_SET, int default_child = kSecondChild) {
    branch(feature, 0.0, first, second, op, default_child);
    nodes_.back().category_offset = static_cast<int32_t>(category_set_.size());
    nodes_.back().category_count = static_cast<int32_t>(categories.size());
    category_set_.insert(category_set_.end(), categories.begin(), categories.end());
    return *this;
  }
  TreeBuilder& leaf(double value) {
    nodes_.push_back({-1, 0.0, -1, -1, -1, SplitOp::LESS_THAN, value, -1, 0, 0});
    return *this;
  }
  // A leaf of a tree of leaf_width above 1: its vector is appended to the tree's leaf_vector.
  TreeBuilder& vector_leaf(const std::vector<double>& values) {
    nodes_.push_back({-1, 0.0, -1, -1, -1, SplitOp::LESS_THAN, 0.0,
                      static_cast<int32_t>(leaf_vector_.size()), 0, 0});
    leaf_vector_.insert(leaf_vector_.end(), values.begin(), values.end());
    return *this;
  }
  // Decides `node` by `pred` instead of its comparison.
  TreeBuilder& complex(int node, PredPtr pred) {
    predicates_.emplace_back(node, std::move(pred));
    return *this;
  }

  template <FloatOrDouble T>
  FlatTree<T> build() const {
    FlatTree<T> tree;
    const int n = static_cast<int>(nodes_.size());
    tree.num_nodes = n;
    tree.leaf_width = leaf_width_;
    for (const Node& node : nodes_) {
      tree.split_feature.push_back(node.feature);
      tree.threshold.push_back(static_cast<T>(node.threshold));
      tree.first_child.push_back(node.first);
      tree.second_child.push_back(node.second);
      tree.default_child.push_back(node.default_child);
      tree.split_op.push_back(node.op);
      tree.category_offset.push_back(node.category_offset);
      tree.category_count.push_back(node.category_count);
      if (leaf_width_ == 1) {
        tree.leaf_value.push_back(static_cast<T>(node.leaf));
      } else {
        tree.leaf_vector_index.push_back(node.vector_index);
      }
    }
    for (double v : leaf_vector_) tree.leaf_vector.push_back(static_cast<T>(v));
    tree.category_set = category_set_;
    for (const auto& [node, pred] : predicates_) tree.complex_predicates[node] = pred;
    compute_tree_flags(tree);
    return tree;
  }

 private:
  struct Node {
    int feature;
    double threshold;
    int first;
    int second;
    int default_child;
    SplitOp op;
    double leaf;
    int32_t vector_index;
    int32_t category_offset;
    int32_t category_count;
  };
  int leaf_width_;
  std::vector<Node> nodes_;
  std::vector<double> leaf_vector_;
  std::vector<int32_t> category_set_;
  std::vector<std::pair<int, PredPtr>> predicates_;
};

// A complete tree of the given depth whose leaves all lie at that depth: branch i compares
// feature i mod 3 with 0.5 i; leaf i holds i.
inline TreeBuilder complete_tree(int depth, SplitOp op = SplitOp::LESS_THAN) {
  TreeBuilder builder;
  const int branches = (1 << depth) - 1;
  for (int i = 0; i < branches; ++i) builder.branch(i % 3, 0.5 * i, 2 * i + 1, 2 * i + 2, op);
  for (int i = 0; i <= branches; ++i) builder.leaf(i);
  return builder;
}

// x[feature] < threshold ? a : b, NaN to b.
template <FloatOrDouble T>
FlatTree<T> stump(int feature, double threshold, double a, double b,
                  SplitOp op = SplitOp::LESS_THAN) {
  return TreeBuilder().branch(feature, threshold, 1, 2, op).leaf(a).leaf(b).build<T>();
}

// A chain of `depth` branch nodes, its deepest leaf at depth `depth`: link i (node 2i, feature
// i mod n_features) leads on to the next link when the condition holds or the value is NaN, and
// to leaf 2i+1 (value i + 1) otherwise. The first depth-4 links have threshold 10, which every
// value on the test grid passes, so every row runs at least depth-4 levels deep.
inline TreeBuilder chain_tree(int depth, int n_features, SplitOp op = SplitOp::LESS_THAN) {
  TreeBuilder builder;
  for (int i = 0; i < depth; ++i) {
    builder.branch(i % n_features, i < depth - 4 ? 10.0 : 0.0, 2 * i + 2, 2 * i + 1, op, 2 * i + 2);
    builder.leaf(i + 1);
  }
  builder.leaf(-7);
  return builder;
}

struct ModelOptions {
  AggregationKind aggregation = AggregationKind::SUM;
  PostTransform post_transform = PostTransform::IDENTITY;
  std::vector<double> tree_weights;
  std::vector<double> base_scores;
  std::vector<int32_t> tree_group;
  int n_outputs = 1;
};

// The model as the converter would hand it to the engine: not yet prepared.
template <FloatOrDouble T>
TreeEnsembleModel<T> make_model(std::vector<FlatTree<T>> trees, const ModelOptions& options = {}) {
  TreeEnsembleModel<T> model;
  model.trees = std::move(trees);
  model.n_trees = static_cast<int32_t>(model.trees.size());
  model.aggregation = options.aggregation;
  model.post_transform = options.post_transform;
  for (double w : options.tree_weights) model.tree_weights.push_back(static_cast<T>(w));
  for (double b : options.base_scores) model.base_scores.push_back(static_cast<T>(b));
  model.tree_group = options.tree_group;
  model.n_outputs = options.n_outputs;
  return model;
}

template <FloatOrDouble T>
TreeEnsembleModel<T> prepared(TreeEnsembleModel<T> model) {
  prepare_tree_ensemble_model(model);
  return model;
}

// The model as the walks see it when it has no perfect forest (trees too deep or too lopsided to
// pad): every tree that compares with one operator gets compact records, so that the walks that
// serve such models are tested as well.
template <FloatOrDouble T>
TreeEnsembleModel<T> without_perfect_forest(TreeEnsembleModel<T> model) {
  model.perfect = PerfectForest<T>{};
  build_compact_forest(model);
  return model;
}

// The model without perfect forest and compact records: the blocked walks take the flattened
// forest and the trees' own arrays, as they do for trees the records cannot lay out.
template <FloatOrDouble T>
TreeEnsembleModel<T> without_compact_records(TreeEnsembleModel<T> model) {
  model.perfect = PerfectForest<T>{};
  model.compact = CompactForest<T>{};
  return model;
}

// ---- Random trees -----------------------------------------------------------------------------

struct RandomTreeOptions {
  int max_depth = 5;
  int n_features = 6;
  std::vector<SplitOp> ops = {SplitOp::LESS_THAN};
  double leaf_probability = 0.2;  // chance that a node above max_depth is a leaf
  double default_first = 0.0;     // chance that a branch sends NaN to its first child
  int leaf_width = 1;
  double complex_probability = 0.0;  // chance that a branch gets a complex predicate
  bool uniform = false;              // every leaf at max_depth
};

// A predicate over the graph value "f<feature>" (column 0): x < threshold.
inline PredPtr less_than_pred(int feature, double threshold) {
  PredSimple simple;
  simple.column = "f" + std::to_string(feature);
  simple.op = SimplePredOp::LESS_THAN;
  simple.value.kind = ScalarKind::DOUBLE;
  simple.value.d = threshold;
  return make_pred(std::move(simple));
}

template <FloatOrDouble T>
FlatTree<T> random_tree(std::mt19937& rng, const RandomTreeOptions& options) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> feature(0, options.n_features - 1);
  std::uniform_int_distribution<int> op_index(0, static_cast<int>(options.ops.size()) - 1);
  std::uniform_int_distribution<int> category(-2, 4);
  TreeBuilder builder(options.leaf_width);
  // Breadth-first numbering: node ids are assigned as nodes are queued.
  struct Pending {
    int depth;
  };
  std::vector<Pending> queue = {{0}};
  for (size_t i = 0; i < queue.size(); ++i) {
    const int depth = queue[i].depth;
    const bool leaf = depth >= options.max_depth ||
                      (!options.uniform && depth > 0 && unit(rng) < options.leaf_probability);
    if (leaf) {
      if (options.leaf_width == 1) {
        builder.leaf(std::round(unit(rng) * 200.0 - 100.0) / 8.0);
      } else {
        std::vector<double> values;
        for (int k = 0; k < options.leaf_width; ++k)
          values.push_back(std::round(unit(rng) * 80.0) / 4.0);
        builder.vector_leaf(values);
      }
      continue;
    }
    const int first = static_cast<int>(queue.size());
    const int second = first + 1;
    queue.push_back({depth + 1});
    queue.push_back({depth + 1});
    const int fallback = unit(rng) < options.default_first ? first : kSecondChild;
    const SplitOp op = options.ops[op_index(rng)];
    const int f = feature(rng);
    if (op == SplitOp::IN_SET || op == SplitOp::NOT_IN_SET) {
      std::vector<int32_t> categories;
      const int count = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int c = 0; c < count; ++c) categories.push_back(category(rng));
      builder.category_branch(f, categories, first, second, op, fallback);
    } else {
      // Thresholds on a coarse grid so that equal values occur in the inputs.
      builder.branch(f, std::round(unit(rng) * 8.0 - 4.0) / 2.0, first, second, op, fallback);
    }
    if (unit(rng) < options.complex_probability) {
      builder.complex(static_cast<int>(i),
                      less_than_pred(feature(rng), std::round(unit(rng) * 4.0 - 2.0)));
    }
  }
  return builder.build<T>();
}

// Rows x n_features values on the thresholds' grid; each value NaN with `nan_probability`.
template <FloatOrDouble T>
std::vector<T> random_rows(std::mt19937& rng, int rows, int n_features, double nan_probability) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<T> out(static_cast<size_t>(rows) * n_features);
  for (T& v : out) {
    v = unit(rng) < nan_probability ? std::numeric_limits<T>::quiet_NaN()
                                    : static_cast<T>(std::round(unit(rng) * 20.0 - 10.0) / 4.0);
  }
  return out;
}

// The values comparisons treat apart: both zeros, both infinities, NaN, the extreme finite values
// and the smallest subnormal.
template <FloatOrDouble T>
std::vector<T> edge_values() {
  using limits = std::numeric_limits<T>;
  return {T(0),
          T(-0.0),
          limits::infinity(),
          -limits::infinity(),
          limits::quiet_NaN(),
          limits::max(),
          limits::lowest(),
          limits::denorm_min()};
}

// `tree` with each branch's threshold replaced, with `probability`, by one of edge_values.
template <FloatOrDouble T>
FlatTree<T> with_edge_thresholds(FlatTree<T> tree, std::mt19937& rng, double probability) {
  const std::vector<T> edges = edge_values<T>();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<size_t> pick(0, edges.size() - 1);
  for (int i = 0; i < tree.num_nodes; ++i) {
    if (tree.split_feature[i] >= 0 && unit(rng) < probability) tree.threshold[i] = edges[pick(rng)];
  }
  return tree;
}

// random_rows with each value replaced, with `probability`, by one of edge_values.
template <FloatOrDouble T>
std::vector<T> edge_rows(std::mt19937& rng, int rows, int n_features, double probability) {
  std::vector<T> out = random_rows<T>(rng, rows, n_features, 0.0);
  const std::vector<T> edges = edge_values<T>();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<size_t> pick(0, edges.size() - 1);
  for (T& v : out) {
    if (unit(rng) < probability) v = edges[pick(rng)];
  }
  return out;
}

// A store holding column f of X as the FLOAT32 graph value "f<f>" (rows x 1).
template <FloatOrDouble T>
void put_columns(ValueStore& store, const std::vector<T>& X, int rows, int n_features) {
  for (int f = 0; f < n_features; ++f) {
    Tensor column = Tensor::dense(DataType::FLOAT32, rows, 1);
    auto* data = static_cast<float*>(column.mutable_data());
    for (int r = 0; r < rows; ++r)
      data[r] = static_cast<float>(X[static_cast<size_t>(r) * n_features + f]);
    store.values["f" + std::to_string(f)] = std::move(column);
  }
}

// ---- Reference predictor ------------------------------------------------------------------------

// The condition of a branch node, written out independently of the runtime's eval_split.
template <FloatOrDouble T>
bool reference_condition(const FlatTree<T>& tree, int node, T x) {
  const T v = tree.threshold[node];
  switch (tree.split_op[node]) {
    case SplitOp::LESS_THAN:
      return x < v;
    case SplitOp::LESS_OR_EQUAL:
      return x <= v;
    case SplitOp::GREATER_THAN:
      return x > v;
    case SplitOp::GREATER_OR_EQUAL:
      return x >= v;
    case SplitOp::EQUAL:
      return x == v;
    case SplitOp::NOT_EQUAL:
      return !(x == v);
    case SplitOp::IS_MISSING:
      return x != x;
    case SplitOp::IN_SET:
    case SplitOp::NOT_IN_SET: {
      const double d = static_cast<double>(x);
      const int64_t k = (d != d || std::trunc(d) < -2147483648.0 || std::trunc(d) > 2147483647.0)
                            ? int64_t{-2147483648LL}
                            : static_cast<int64_t>(std::trunc(d));
      bool found = false;
      for (int i = 0; i < tree.category_count[node]; ++i) {
        found = found || tree.category_set[tree.category_offset[node] + i] == k;
      }
      return tree.split_op[node] == SplitOp::IN_SET ? found : !found;
    }
  }
  return false;
}

// Scores of `rows` rows, one row and one tree at a time, following the model file's rules.
// pred_rows: per complex node (tree t, node n) the predicate's bytes over all rows of the store.
template <FloatOrDouble T>
std::vector<T> reference_predict(const TreeEnsembleModel<T>& model, const std::vector<T>& X,
                                 int rows, int stride, const ValueStore* store) {
  const int cols = model.n_outputs;
  std::vector<T> out(static_cast<size_t>(rows) * cols, T(0));
  for (int r = 0; r < rows; ++r) {
    T* row_out = out.data() + static_cast<size_t>(r) * cols;
    for (int j = 0; j < cols; ++j) {
      if (model.aggregation == AggregationKind::MIN) {
        row_out[j] = std::numeric_limits<T>::max();
      } else if (model.aggregation == AggregationKind::MAX) {
        row_out[j] = std::numeric_limits<T>::lowest();
      } else if (model.base_scores.size() == 1) {
        row_out[j] = model.base_scores[0];
      } else if (!model.base_scores.empty()) {
        row_out[j] = model.base_scores[j];
      }
    }
    const T* x = X.data() + static_cast<size_t>(r) * stride;
    for (size_t t = 0; t < model.trees.size(); ++t) {
      const FlatTree<T>& tree = model.trees[t];
      int node = 0;
      while (tree.split_feature[node] >= 0) {
        auto it = tree.complex_predicates.find(node);
        if (it != tree.complex_predicates.end() && store != nullptr) {
          PredResult bytes = eval_pred(*it->second, *store, rows);
          node = std::get<0>(bytes)[r] ? tree.first_child[node] : tree.second_child[node];
          continue;
        }
        const T v = x[tree.split_feature[node]];
        if (v != v) {
          node = tree.default_child[node];
        } else {
          node =
              reference_condition(tree, node, v) ? tree.first_child[node] : tree.second_child[node];
        }
      }
      const T w = model.tree_weights.empty() ? T(1) : model.tree_weights[t];
      auto merge = [&](T& cell, T value) {
        if (model.aggregation == AggregationKind::MIN) {
          if (w * value < cell) cell = w * value;
        } else if (model.aggregation == AggregationKind::MAX) {
          if (w * value > cell) cell = w * value;
        } else {
          // The weighted contribution rounded, then added.
          const T weighted = w * value;
          cell = cell + weighted;
        }
      };
      if (tree.leaf_width == 1) {
        const int column = t < model.tree_group.size() ? model.tree_group[t] : 0;
        merge(row_out[column], tree.leaf_value[node]);
      } else {
        for (int k = 0; k < tree.leaf_width; ++k) {
          merge(row_out[k], tree.leaf_vector[tree.leaf_vector_index[node] + k]);
        }
      }
    }
  }
  apply_aggregation_scale(out.data(), rows, cols, model);
  apply_post_transform(out.data(), rows, cols, model.post_transform);
  return out;
}

// Equal values, NaN equal to NaN, +0 equal to -0.
template <FloatOrDouble T>
bool same_value(T a, T b) {
  return a == b || (a != a && b != b);
}

}  // namespace zyvo::rt::impl::testing
