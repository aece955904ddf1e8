// The nearest-neighbour operator: for every row, the k nearest training rows (or all within a
// radius) by one of four metrics, with uniform or inverse-distance weights, give a class label and
// optionally class probabilities, or a regression value. Single precision throughout.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/decomposition_input.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/neighbour_scan.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.ml/KNN";

// The tensor-reference name of attribute `name`, empty when it is absent or of another kind.
std::string tensor_name(const AttrMap& attrs, const char* name) {
  const AttrVal* a = attr_of_kind(attrs, name, AttrKind::TENSOR_REF);
  return a != nullptr ? a->tensor_ref : std::string();
}

float float_setting(const AttrMap& attrs, const char* name, float fallback) {
  const AttrVal* a = attr_of_kind(attrs, name, AttrKind::FLOAT);
  return a != nullptr ? static_cast<float>(a->f) : fallback;
}

struct Settings {
  int n_neighbors = 5;
  bool regression = false;
  Metric metric = Metric::EUCLIDEAN;
  float p = 2.0f;
  bool distance_weights = false;
  bool radius_mode = false;
  float radius = 1.0f;
};

Settings read_settings(const AttrMap& attrs) {
  Settings s;
  s.n_neighbors = attr_i(attrs, "n_neighbors", 5);
  s.regression = attr_s(attrs, "task", "classification") == "regression";
  s.metric = metric_named(attr_s(attrs, "metric", "euclidean"));
  s.distance_weights = attr_s(attrs, "weights", "uniform") == "distance";
  s.p = float_setting(attrs, "p", 2.0f);
  s.radius_mode = attr_s(attrs, "neighbor_mode", "knn") == "radius";
  s.radius = float_setting(attrs, "radius", 1.0f);
  return s;
}

// Element (0, 0) of the outlier-label tensor, 0 when it has no element.
float outlier_label(const ValueStore& store, const AttrMap& attrs) {
  const std::string name = tensor_name(attrs, "outlier_label");
  if (name.empty()) return 0.0f;
  const Tensor& t = store.get(name);
  if (t.rows < 1 || t.cols < 1) return 0.0f;
  return static_cast<float>(t.get(0, 0));
}

// Weight sums per label over one row's neighbours, kept only for the labels that occur.
class LabelVotes {
 public:
  void clear() { votes_.clear(); }
  void add(int32_t label, float weight) { votes_.push_back({label, weight}); }
  // Sorts by label (neighbour order kept within a label) and merges equal labels, summing their
  // weights in that order.
  void merge() {
    std::stable_sort(votes_.begin(), votes_.end(),
                     [](const Vote& a, const Vote& b) { return a.label < b.label; });
    size_t out = 0;
    for (size_t i = 0; i < votes_.size(); ++i) {
      if (out > 0 && votes_[out - 1].label == votes_[i].label) {
        votes_[out - 1].weight = votes_[out - 1].weight + votes_[i].weight;
      } else {
        votes_[out++] = votes_[i];
      }
    }
    votes_.resize(out);
  }
  // The label of the largest sum; the smallest label among equal sums. merge() first; not empty.
  int32_t winner() const {
    Vote best = votes_.front();
    for (const Vote& v : votes_) {
      if (v.weight > best.weight) best = v;
    }
    return best.label;
  }
  struct Vote {
    int32_t label;
    float weight;
  };
  const std::vector<Vote>& votes() const { return votes_; }

 private:
  std::vector<Vote> votes_;
};

bool gives_probabilities(const AttrMap& attrs, size_t n_outputs) {
  return n_outputs >= 2 && attr_s(attrs, "task", "classification") != "regression";
}

// A classifier that writes a probability column per class and is trained on a label outside them
// contradicts itself: a row whose neighbours carry that label would be answered with
// probabilities that sum to less than 1. Without probabilities n_classes plays no part. The
// first `n_train` targets are the training labels.
Status check_labels(const AttrMap& attrs, size_t n_outputs, const Tensor& targets,
                    int64_t n_train) {
  if (!gives_probabilities(attrs, n_outputs) || targets.cols < 1) return Status();
  const int n_classes = attr_i(attrs, "n_classes", 2);
  const int64_t rows = std::min<int64_t>(n_train, targets.rows);
  for (int64_t i = 0; i < rows; ++i) {
    const double target = targets.get(static_cast<int>(i), 0);
    const int32_t label = truncate_to_int32(target, INT32_MIN);
    if (label >= 0 && label < n_classes) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%g", target);
    return op_error(kOpName, "train_targets row " + std::to_string(i) + " holds the label " + text +
                                 ", outside [0, " + std::to_string(n_classes) + ") of n_classes");
  }
  return Status();
}

Status empty_training_set() { return op_error(kOpName, "empty training set"); }

// Targets for every one of the n_train training rows.
Status check_targets(const Tensor& targets, int64_t n_train) {
  if (targets.rows >= n_train && targets.cols >= 1) return Status();
  return op_error(kOpName, "train_targets has " + std::to_string(targets.rows) + " x " +
                               std::to_string(targets.cols) + " elements, model expects " +
                               std::to_string(n_train) + " rows");
}

}  // namespace

Status check_knn(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  if (tensor_name(node.attrs, "train_features").empty() ||
      tensor_name(node.attrs, "train_targets").empty()) {
    return op_error(kOpName, "train_features and train_targets are required");
  }
  if (gives_probabilities(node.attrs, node.n_outputs)) {
    const int n_classes = attr_i(node.attrs, "n_classes", 2);
    if (n_classes < 1) {
      return op_error(kOpName,
                      "n_classes is " + std::to_string(n_classes) + ", expected at least 1");
    }
  }
  if (node.constants == nullptr) return Status();
  // A training set and targets that are the model's constants fail every run the same way.
  const auto train = node.constants->find(tensor_name(node.attrs, "train_features"));
  if (train != node.constants->end() && (train->second->rows < 1 || train->second->cols < 1))
    return empty_training_set();
  const auto targets = node.constants->find(tensor_name(node.attrs, "train_targets"));
  if (targets == node.constants->end()) return Status();
  int64_t n_train = targets->second->rows;
  if (train != node.constants->end()) {
    if (Status s = check_targets(*targets->second, train->second->rows); !s.ok()) return s;
    n_train = train->second->rows;
  }
  return check_labels(node.attrs, node.n_outputs, *targets->second, n_train);
}

std::optional<RowLaw> knn_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  if (reads.inputs.empty() || reads.outputs == 0) return std::nullopt;
  if (k > 1 || (k == 1 && !gives_probabilities(attrs, reads.outputs))) return std::nullopt;
  // The training set and the outlier label are whole constants, the same for every row.
  return reads.inputs_per_row() ? RowLaw::per_row() : RowLaw::unknown();
}

Status op_knn(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_knn(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const std::string features_name = tensor_name(attrs, "train_features");
  const std::string targets_name = tensor_name(attrs, "train_targets");
  const Settings settings = read_settings(attrs);
  StatusOr<Tensor> joined = concat_inputs(store, inputs, n_rows, kOpName);
  if (!joined.ok()) return joined.status();
  const Tensor& x = joined.value();
  const Tensor& train_source = store.get(features_name);
  const Tensor& targets = store.get(targets_name);
  const Float32Elements train(train_source);
  const int n_train = train.rows();
  const int depth = train.cols();
  if (n_train < 1 || depth < 1) return empty_training_set();
  if (Status s = require_features(kOpName, x.cols, depth); !s.ok()) return s;
  if (Status s = check_targets(targets, n_train); !s.ok()) return s;
  if (Status s = check_labels(attrs, outputs.size(), targets, n_train); !s.ok()) return s;
  const int64_t k = std::min(settings.n_neighbors, n_train);
  const bool with_probabilities = gives_probabilities(attrs, outputs.size());
  const int rows = n_rows > 0 ? n_rows : 0;
  int n_classes = 0;
  if (with_probabilities) {
    n_classes = attr_i(attrs, "n_classes", 2);  // at least 1: checked
    if (Status s = check_output_elements(kOpName, "probabilities", rows, n_classes); !s.ok()) {
      return s;
    }
  }
  const float outlier = outlier_label(store, attrs);
  const int32_t outlier_class = truncate_to_int32(outlier, INT32_MIN);

  // Regression reads the targets in single precision; a label is the target itself truncated.
  std::vector<float> y(static_cast<size_t>(n_train));
  std::vector<int32_t> labels(static_cast<size_t>(n_train));
  for (int i = 0; i < n_train; ++i) {
    const double target = targets.get(i, 0);
    y[i] = static_cast<float>(target);
    labels[i] = truncate_to_int32(target, INT32_MIN);
  }

  Tensor predictions = Tensor::dense(DataType::FLOAT32, rows, 1);
  Tensor probabilities;
  if (with_probabilities) probabilities = Tensor::dense(DataType::FLOAT32, rows, n_classes);
  float* pred = rows > 0 ? static_cast<float*>(predictions.mutable_data()) : nullptr;
  float* prob =
      with_probabilities && rows > 0 ? static_cast<float*>(probabilities.mutable_data()) : nullptr;

  const float* xs = static_cast<const float*>(x.data());
  std::vector<Ranked<float>> pairs(static_cast<size_t>(n_train));
  LabelVotes votes;
  for (int r = 0; r < rows; ++r) {
    scan_distances(xs + int64_t{r} * x.cols, train.data(), n_train, depth, settings.metric,
                   settings.p, pairs.data());
    int64_t count = 0;
    if (settings.radius_mode) {
      count = select_within(pairs, settings.radius);
    } else {
      count = select_nearest(pairs, k);
    }
    float total = 0.0f;
    float weighted = 0.0f;
    votes.clear();
    for (int64_t n = 0; n < count; ++n) {
      const float w = settings.distance_weights ? inverse_distance_weight(pairs[n].distance) : 1.0f;
      total = total + w;
      if (settings.regression) {
        weighted = weighted + w * y[pairs[n].index];
      } else {
        votes.add(labels[pairs[n].index], w);
      }
    }
    if (settings.regression) {
      pred[r] = total > 0.0f ? weighted / total : 0.0f;
      continue;
    }
    float* prob_row = prob != nullptr ? prob + int64_t{r} * n_classes : nullptr;
    if (count == 0) {
      pred[r] = outlier;
      if (prob_row != nullptr && outlier_class >= 0 && outlier_class < n_classes) {
        prob_row[outlier_class] = 1.0f;
      }
      continue;
    }
    votes.merge();
    pred[r] = static_cast<float>(votes.winner());
    if (prob_row == nullptr || !(total > 0.0f)) continue;
    const float inverse_total = 1.0f / total;
    for (const LabelVotes::Vote& v : votes.votes()) {
      if (v.label >= 0 && v.label < n_classes) prob_row[v.label] = v.weight * inverse_total;
    }
  }
  store_output(store, outputs, std::move(predictions));
  if (with_probabilities) store.values[outputs[1]] = std::move(probabilities);
  return Status();
}

}  // namespace zyvo::rt::impl
