#include "runtime/loader/bodies/anomaly_conversion.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/load_pool.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/loader/scalar_values.h"
#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/anomaly/lof_search.h"
#include "runtime/models/tree/tree_validate.h"

namespace zyvo::rt::impl {
namespace {

// Memory an isolation tree holds per node: the six per-node arrays.
constexpr uint64_t kIsolationBytesPerNode = 1 + 4 + 8 + 4 + 4 + 8;

std::vector<AnomalyOutput> output_kinds(const zyvo::Node& node) {
  std::vector<AnomalyOutput> kinds;
  for (const zyvo::NodeOutput& output : node.outputs()) {
    const std::string& name = output.name();
    if (output.role() == zyvo::PREDICTION || name.find("prediction") != std::string::npos) {
      kinds.push_back(AnomalyOutput::LABEL);
    } else if (name.find("decision") != std::string::npos) {
      kinds.push_back(AnomalyOutput::DECISION);
    } else {
      kinds.push_back(AnomalyOutput::RAW_SCORE);
    }
  }
  if (kinds.empty()) kinds.push_back(AnomalyOutput::RAW_SCORE);
  return kinds;
}

double offset_of(bool own_present, const zyvo::Scalar& own, const zyvo::AnomalyDetection& body) {
  if (own_present) return scalar_as_double(scalar_val(own));
  if (body.has_threshold()) return scalar_as_double(scalar_val(body.threshold()));
  return 0.0;
}

double first_or_zero(bool present, const zyvo::TensorValue& value, const DenseEntryMap& tensors) {
  if (!present) return 0.0;
  const std::vector<double> values = optional_values<double>(value, tensors);
  return values.empty() ? 0.0 : values[0];
}

// Rows and columns of a two-dimensional tensor value, each narrowed to 32 bits; 0 and 0 for any
// other shape or an unresolvable value.
std::pair<int, int> matrix_shape(const zyvo::TensorValue& value, const DenseEntryMap& tensors) {
  const zyvo::Tensor* tensor = unwrap_tv(value, tensors);
  if (tensor == nullptr || !tensor->has_type() || tensor->type().shape_size() != 2) return {0, 0};
  return {static_cast<int32_t>(tensor->type().shape(0)),
          static_cast<int32_t>(tensor->type().shape(1))};
}

template <typename List>
std::vector<int> padded_ints(const List& list, int64_t n, int fill) {
  std::vector<int> out(static_cast<size_t>(n), fill);
  const int64_t copied = std::min<int64_t>(n, list.size());
  for (int64_t i = 0; i < copied; ++i) out[i] = list.Get(static_cast<int>(i));
  return out;
}

// A node count that no list of the tree backs would let a tiny file allocate without bound: the
// tree converter's rule, except that a tree of no nodes stays legal here (it adds nothing).
void check_isolation_node_count(const zyvo::Tree& tree, size_t n_thresholds, size_t n_leaf_values,
                                const std::string& what) {
  const int64_t n = tree.num_nodes();
  if (n < 0) throw std::runtime_error("zyvo: " + what + " has num_nodes " + std::to_string(n));
  const int64_t longest =
      std::max<int64_t>({tree.node_kind_size(), tree.split_feature_size(),
                         tree.children_offset_size(), tree.children_count_size(),
                         static_cast<int64_t>(n_thresholds), static_cast<int64_t>(n_leaf_values)});
  if (n > longest + kMaxTreeNodesBeyondLists) {
    throw std::runtime_error("zyvo: " + what + " has num_nodes " + std::to_string(n) +
                             " but its longest per-node list has only " + std::to_string(longest) +
                             " entries");
  }
  const uint64_t needed = static_cast<uint64_t>(n) * kIsolationBytesPerNode;
  const uint64_t carried = tree.ByteSizeLong();
  if (needed > carried) LoadLimits::charge_padding(what, needed - carried);
}

IsolationTree isolation_tree(const zyvo::Tree& tree, const DenseEntryMap& tensors,
                             const std::string& what) {
  IsolationTree out;
  out.threshold = optional_values<double>(tree.split_threshold(), tensors);
  out.leaf_value = optional_values<double>(tree.leaf_value(), tensors);
  check_isolation_node_count(tree, out.threshold.size(), out.leaf_value.size(), what);
  const int64_t n = tree.num_nodes();
  out.is_leaf.assign(static_cast<size_t>(n), 0);
  const int64_t kinds = std::min<int64_t>(n, tree.node_kind_size());
  for (int64_t i = 0; i < kinds; ++i) {
    out.is_leaf[i] = tree.node_kind(static_cast<int>(i)) == zyvo::Tree::LEAF ? 1 : 0;
  }
  out.split_feature = padded_ints(tree.split_feature(), n, -1);
  out.children_offset = padded_ints(tree.children_offset(), n, -1);
  out.children_count = padded_ints(tree.children_count(), n, 0);
  out.children.assign(tree.children_index().begin(), tree.children_index().end());
  out.threshold.resize(static_cast<size_t>(n), 0.0);
  out.leaf_value.resize(static_cast<size_t>(n), 0.0);
  return out;
}

AnomalyKernel kernel_from_file(int value) {
  switch (value) {
    case zyvo::KernelSVM::LINEAR:
      return AnomalyKernel::LINEAR;
    case zyvo::KernelSVM::POLY:
      return AnomalyKernel::POLY;
    case zyvo::KernelSVM::SIGMOID:
      return AnomalyKernel::SIGMOID;
    default:
      return AnomalyKernel::RBF;  // RBF, unspecified and unknown
  }
}

// The "p" entry as std::stod reads it; 2.0 when it holds no number or one out of range.
double minkowski_p(const zyvo::LocalOutlierFactor& lof) {
  const auto it = lof.metric_params().find("p");
  if (it == lof.metric_params().end()) return 2.0;
  try {
    return std::stod(it->second);
  } catch (const std::invalid_argument&) {
    return 2.0;
  } catch (const std::out_of_range&) {
    return 2.0;
  }
}

std::unique_ptr<GraphNode> build(const zyvo::Node& node, const DenseEntryMap& tensors) {
  const zyvo::AnomalyDetection& body = node.anomaly_detection();
  std::vector<AnomalyOutput> kinds = output_kinds(node);
  // Names the node in load-limit messages, which add the "zyvo: " prefix themselves.
  const std::string what = "node '" + node.name() + "': ";
  switch (body.implementation_case()) {
    case zyvo::AnomalyDetection::kIsolationForest: {
      const zyvo::IsolationForest& forest = body.isolation_forest();
      std::vector<IsolationTree> trees;
      trees.reserve(static_cast<size_t>(forest.trees_size()));
      for (int t = 0; t < forest.trees_size(); ++t) {
        trees.push_back(
            isolation_tree(forest.trees(t), tensors, what + "isolation tree " + std::to_string(t)));
      }
      return make_isolation_forest_node(std::move(trees), forest.max_samples(),
                                        offset_of(forest.has_offset(), forest.offset(), body),
                                        std::move(kinds));
    }
    case zyvo::AnomalyDetection::kOneClassSvm: {
      const zyvo::OneClassSVM& svm = body.one_class_svm();
      const zyvo::KernelSVM& k = svm.kernel_svm();
      const auto [n_support, n_features] = matrix_shape(k.support_vectors(), tensors);
      return make_one_class_svm_node(
          kernel_from_file(k.kernel_type()), optional_values<double>(k.support_vectors(), tensors),
          optional_values<double>(k.dual_coefficients(), tensors),
          first_or_zero(k.has_intercept(), k.intercept(), tensors),
          k.has_gamma() ? scalar_as_double(scalar_val(k.gamma())) : 1.0,
          k.has_degree() ? k.degree() : 3,
          k.has_coef0() ? scalar_as_double(scalar_val(k.coef0())) : 0.0, n_support, n_features,
          offset_of(svm.has_offset(), svm.offset(), body), std::move(kinds));
    }
    case zyvo::AnomalyDetection::kLinearOneClassSvm: {
      const zyvo::LinearOneClassSVM& svm = body.linear_one_class_svm();
      std::vector<double> coef = optional_values<double>(svm.coefficients(), tensors);
      const int n_features = static_cast<int>(coef.size());
      return make_linear_one_class_svm_node(
          std::move(coef), first_or_zero(svm.has_intercept(), svm.intercept(), tensors),
          offset_of(svm.has_offset(), svm.offset(), body), n_features, std::move(kinds));
    }
    case zyvo::AnomalyDetection::kLocalOutlierFactor: {
      const zyvo::LocalOutlierFactor& lof = body.local_outlier_factor();
      const auto [n_samples, n_features] = matrix_shape(lof.reference_samples(), tensors);
      std::vector<double> reference = optional_values<double>(lof.reference_samples(), tensors);
      const double p = lof_exponent(lof.metric(), minkowski_p(lof));
      // The density and k-distance tables hold one double each per sample, and the search's
      // layout about one copy of the rows: what no stored row backs is charged. (Flags of
      // awkward rows are made only for rows the file carries.)
      const std::string tables = what + "local outlier factor tables";
      if (n_samples > 0) {
        const uint64_t needed = static_cast<uint64_t>(n_samples) * 2 * sizeof(double) +
                                lof_search_layout_bytes(n_samples, n_features, p);
        const uint64_t carried = reference.size() * sizeof(double);
        if (needed > carried) LoadLimits::charge_padding(tables, needed - carried);
      }
      // Their search visits every pair of samples: what it does for each pair, and for each pair
      // of an awkward row at the awkward weight, is charged before it starts; what depends on
      // the rows' order is charged as it runs, held to what is left.
      int64_t awkward_rows = 0;
      if (n_samples > 0 && n_features > 0 &&
          reference.size() >= static_cast<size_t>(n_samples) * static_cast<size_t>(n_features)) {
        const std::vector<uint8_t> awkward =
            lof_awkward_rows(reference.data(), n_samples, n_features, p);
        awkward_rows = std::count(awkward.begin(), awkward.end(), uint8_t{1});
      }
      const uint64_t fixed =
          lof_precompute_steps(n_samples, n_features, lof.n_neighbors(), p, awkward_rows);
      LoadLimits::charge_work(tables, fixed);
      const uint64_t left = LoadLimits::work_left();
      uint64_t counted = 0;
      try {
        auto detector = make_local_outlier_factor_node(
            std::move(reference), n_samples, n_features, lof.n_neighbors(), lof.metric(),
            minkowski_p(lof), offset_of(lof.has_offset(), lof.offset(), body), std::move(kinds),
            LoadPool::current(), left, &counted);
        LoadLimits::charge_work(tables, counted);
        return detector;
      } catch (const LofWorkExceeded&) {
        LoadLimits::charge_work(tables, fixed + std::max(counted, left + 1), true);
        throw;  // not reached: the charge above throws
      }
    }
    case zyvo::AnomalyDetection::kEllipticEnvelope: {
      const zyvo::EllipticEnvelope& envelope = body.elliptic_envelope();
      std::vector<double> location = optional_values<double>(envelope.location(), tensors);
      const int64_t n = static_cast<int64_t>(location.size());
      std::vector<double> precision;
      if (envelope.has_precision())
        precision = optional_values<double>(envelope.precision(), tensors);
      // Any other count means the identity, which the node forms without a stored matrix.
      if (static_cast<int64_t>(precision.size()) != n * n) precision.clear();
      return make_elliptic_envelope_node(
          std::move(location), std::move(precision), static_cast<int>(n),
          offset_of(envelope.has_offset(), envelope.offset(), body), std::move(kinds));
    }
    case zyvo::AnomalyDetection::IMPLEMENTATION_NOT_SET:
      break;
  }
  throw std::runtime_error("zyvo: " + what + "the anomaly_detection body names no detector");
}

}  // namespace

std::unique_ptr<GraphNode> convert_anomaly_detection(const zyvo::Node& node,
                                                     const DenseEntryMap& tensors) {
  std::unique_ptr<GraphNode> result;
  try {
    result = build(node, tensors);
  } catch (const std::runtime_error& e) {
    // "zyvo: anomaly detector: ..." from a factory becomes "zyvo: node '<name>': ...".
    const std::string message = e.what();
    const std::string prefix = "zyvo: anomaly detector: ";
    if (message.rfind(prefix, 0) != 0) throw;
    throw std::runtime_error("zyvo: node '" + node.name() + "': " + message.substr(prefix.size()));
  }
  fill_node_names(node, *result);
  return result;
}

}  // namespace zyvo::rt::impl
