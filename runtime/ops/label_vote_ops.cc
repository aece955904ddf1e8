// MajorityVote, WeightedMajorityVote and SAMMEVote: one class label per row from the labels that
// several estimators predicted. Each input is one estimator; its label for row r is element
// (r, 0) read by element type, truncated toward zero to 32 bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/combining_ops.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kMajorityVote = "zyvo.core/MajorityVote";
constexpr std::string_view kWeightedMajorityVote = "zyvo.core/WeightedMajorityVote";
constexpr std::string_view kSammeVote = "zyvo.core/SAMMEVote";

// Class scores are kept per row, so the bound is on the label probabilities' size.
constexpr int64_t kMaxClasses = 1048576;
constexpr int64_t kMaxCells = std::numeric_limits<int32_t>::max();

// A label value truncated toward zero; NaN and values outside the 32-bit range count as
// INT32_MIN, as a FLOAT attribute read as an integer does.
int32_t label_of(double v) {
  if (std::isnan(v) || v >= 2147483648.0 || v <= -2147483649.0)
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The estimators' labels, one column of n_rows per input (input-major), or the error naming an
// input that is shorter than the run or has no column. A 1 x 1 input gives its label to every row.
StatusOr<std::vector<int32_t>> read_labels(const ValueStore& store,
                                           const std::vector<std::string>& inputs, int n_rows,
                                           std::string_view op_name) {
  std::vector<int32_t> labels;
  if (n_rows == 0) return labels;
  labels.reserve(inputs.size() * static_cast<size_t>(n_rows));
  for (const std::string& name : inputs) {
    const Tensor& x = store.get(name);
    const bool constant = x.rows == 1 && x.cols == 1;
    if (!constant) {
      if (Status s = require_rows(op_name, name, x, n_rows); !s.ok()) return s;
      if (x.cols < 1) return op_error(op_name, "input '" + name + "' has no columns");
    }
    for (int r = 0; r < n_rows; ++r) labels.push_back(label_of(x.get(constant ? 0 : r, 0)));
  }
  return labels;
}

// The "weights" list: a FLOATS attribute's values, extended with 1.0 to one entry per input.
std::vector<double> estimator_weights(const AttrMap& attrs, size_t n_inputs) {
  std::vector<double> weights;
  if (const AttrVal* a = attr_of_kind(attrs, "weights", AttrKind::FLOATS)) weights = a->floats;
  if (weights.size() < n_inputs) weights.resize(n_inputs, 1.0);
  return weights;
}

// The label with the greatest tally among (label, amount) votes, ties to the smallest label. A
// label wins only with a tally above `floor`; with none, 0. Votes are summed in input order.
template <typename Amount>
int32_t tally_winner(std::vector<std::pair<int32_t, Amount>>& votes, Amount floor) {
  std::stable_sort(votes.begin(), votes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  int32_t winner = 0;
  Amount best = floor;
  for (size_t i = 0; i < votes.size();) {
    const int32_t label = votes[i].first;
    Amount sum = Amount(0);
    for (; i < votes.size() && votes[i].first == label; ++i) sum += votes[i].second;
    if (sum > best) {
      best = sum;
      winner = label;
    }
  }
  return winner;
}

template <typename Amount>
Status run_tally_vote(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, std::string_view op_name,
                      const std::vector<Amount>& amounts, Amount floor) {
  StatusOr<std::vector<int32_t>> labels = read_labels(store, inputs, n_rows, op_name);
  if (!labels.ok()) return labels.status();
  const size_t k = inputs.size();
  Tensor result(n_rows, 1, 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  std::vector<std::pair<int32_t, Amount>> votes(k);
  for (int r = 0; r < n_rows; ++r) {
    for (size_t i = 0; i < k; ++i)
      votes[i] = {labels.value()[i * static_cast<size_t>(n_rows) + r], amounts[i]};
    out[r] = static_cast<float>(tally_winner(votes, floor));
  }
  store.values[outputs[0]] = std::move(result);
  return Status();
}

Status negative_classes(int64_t classes) {
  return op_error(kSammeVote, "n_classes " + std::to_string(classes) + " is negative");
}

}  // namespace

Status op_majority_vote(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  if (inputs.empty() || outputs.empty()) return Status();
  return run_tally_vote<int64_t>(store, n_rows, inputs, outputs, kMajorityVote,
                                 std::vector<int64_t>(inputs.size(), 1), -1);
}

Status op_weighted_majority_vote(ValueStore& store, int n_rows,
                                 const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  return run_tally_vote<double>(store, n_rows, inputs, outputs, kWeightedMajorityVote,
                                estimator_weights(attrs, inputs.size()), -1.0);
}

Status check_samme_vote(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const int64_t classes = attr_i(node.attrs, "n_classes", 2);
  if (classes > kMaxClasses) {
    return op_error(kSammeVote, "n_classes " + std::to_string(classes) + " exceeds " +
                                    std::to_string(kMaxClasses));
  }
  // A run over no rows sizes nothing; every prediction that runs the node has rows, so at load
  // (constants given) a negative count fails them all.
  if (classes < 0 && node.constants != nullptr) return negative_classes(classes);
  return Status();
}

Status op_samme_vote(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const std::vector<double> weights = estimator_weights(attrs, inputs.size());
  double total = 0.0;
  for (double w : weights) total += w;
  if (total == 0.0) total = 1.0;

  if (Status s = check_samme_vote(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const int64_t classes = attr_i(attrs, "n_classes", 2);
  if (classes < 0 && n_rows > 0) return negative_classes(classes);
  if (classes > 0 && int64_t{n_rows} * classes > kMaxCells) {
    return op_error(kSammeVote, std::to_string(n_rows) + " rows x " + std::to_string(classes) +
                                    " classes exceed " + std::to_string(kMaxCells) + " cells");
  }
  StatusOr<std::vector<int32_t>> labels = read_labels(store, inputs, n_rows, kSammeVote);
  if (!labels.ok()) return labels.status();

  const int k_classes = static_cast<int>(std::max<int64_t>(classes, 0));
  const double spread = static_cast<double>(std::max(k_classes, 2) - 1);
  Tensor probabilities(n_rows, k_classes, 0.0f);
  Tensor predicted(n_rows, 1, 0.0f);
  auto* p_out = static_cast<float*>(probabilities.mutable_data());
  auto* l_out = static_cast<float*>(predicted.mutable_data());
  std::vector<double> share(inputs.size());
  std::vector<double> penalty(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    share[i] = weights[i] / total;
    penalty[i] = share[i] / spread;
  }
  std::vector<double> d(static_cast<size_t>(k_classes));
  std::vector<double> p(static_cast<size_t>(k_classes));
  for (int r = 0; r < n_rows && k_classes >= 1; ++r) {
    std::fill(d.begin(), d.end(), 0.0);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const int32_t y = labels.value()[i * static_cast<size_t>(n_rows) + r];
      for (int j = 0; j < k_classes; ++j) {
        if (y == j) {
          d[j] += share[i];
        } else {
          d[j] -= penalty[i];
        }
      }
    }
    for (double& v : d) v /= spread;
    double m = d[0];
    for (int j = 1; j < k_classes; ++j)
      if (d[j] > m) m = d[j];
    double sum = 0.0;
    for (int j = 0; j < k_classes; ++j) {
      p[j] = std::exp(d[j] - m);
      sum += p[j];
    }
    double best = -1.0;
    int index = 0;
    for (int j = 0; j < k_classes; ++j) {
      p[j] /= sum;
      p_out[int64_t{r} * k_classes + j] = static_cast<float>(p[j]);
      if (p[j] > best) {
        best = p[j];
        index = j;
      }
    }
    l_out[r] = static_cast<float>(index);
  }
  store.values[outputs[0]] = std::move(probabilities);
  if (outputs.size() >= 2) store.values[outputs[1]] = std::move(predicted);
  return Status();
}

}  // namespace zyvo::rt::impl
