/*
 * Builds a clustering graph node, prototype or Gaussian mixture, from its file message. The tensor
 * of centers or means decides both the element type of the whole node and, through its declared
 * shape, the cluster and feature counts. Counts the shape doesn't give are derived from labels,
 * weights or the number of values. The sizes are then admitted and the tables checked against them
 * before the arrays are moved into the node, an order that matters because later steps multiply
 * and narrow the counts.
 */
#include "runtime/loader/bodies/clustering_conversion.h"

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/models/clustering/clustering_node.h"

namespace zyvo::rt::impl {
namespace {

ClusterDistance distance_from_file(zyvo::PrototypeClustering::DistanceMeasure measure) {
  switch (measure) {
    case zyvo::PrototypeClustering::SQUARED_EUCLIDEAN:
      return ClusterDistance::SQUARED_EUCLIDEAN;
    case zyvo::PrototypeClustering::MANHATTAN:
      return ClusterDistance::MANHATTAN;
    case zyvo::PrototypeClustering::COSINE:
      return ClusterDistance::COSINE;
    // An unspecified or unknown measure counts as Euclidean.
    default:
      return ClusterDistance::EUCLIDEAN;
  }
}

ClusterCovType cov_type_from_file(zyvo::GaussianMixtureClustering::CovarianceType type) {
  switch (type) {
    case zyvo::GaussianMixtureClustering::DIAGONAL:
      return ClusterCovType::DIAGONAL;
    case zyvo::GaussianMixtureClustering::SPHERICAL:
      return ClusterCovType::SPHERICAL;
    // Full covariance is the fallback, and it expects the largest table, F * F values per
    // component.
    default:
      return ClusterCovType::FULL;
  }
}

// Kept in 64 bits as the file declares them; they are narrowed to int only when the node is made,
// after the size checks.
struct Counts {
  int64_t clusters = 0;
  int64_t features = 0;
};

// K and F from a two-dimensional declared shape; anything else leaves both 0 for now.
Counts counts_of(const zyvo::Tensor* deciding) {
  Counts counts;
  if (deciding == nullptr) return counts;
  const auto& dims = deciding->type().shape();
  if (dims.size() == 2) {
    counts.clusters = dims[0];
    counts.features = dims[1];
  }
  return counts;
}

// T is the type every table of the node is read in, so weights and covariances follow the type of
// the means.
template <typename T>
std::unique_ptr<GraphNode> build(const zyvo::Node& node, const zyvo::Tensor* deciding,
                                 const DenseEntryMap& tensors) {
  const zyvo::Clustering& body = node.clustering();
  const std::string what = "clustering node '" + node.name() + "'";
  Counts counts = counts_of(deciding);
  ClusterKind kind = ClusterKind::PROTOTYPE;
  ClusterDistance distance = ClusterDistance::EUCLIDEAN;
  ClusterCovType cov_type = ClusterCovType::FULL;
  std::vector<T> centers, weights, means, covariances;
  const char* deciding_name = "centers";
  // Points at the vector itself, so it sees the values assigned in the switch below. It must not
  // be read once the vectors are moved into the node.
  const std::vector<T>* deciding_values = &centers;
  uint64_t cluster_values = 0;  // values in the file that stand behind the cluster count
  switch (body.implementation_case()) {
    case zyvo::Clustering::kPrototype: {
      const zyvo::PrototypeClustering& prototype = body.prototype();
      distance = distance_from_file(prototype.distance_measure());
      // Also applies when a two-dimensional shape declares 0 clusters; the label count then stands
      // in, while the declared feature count is kept.
      if (counts.clusters == 0) counts.clusters = prototype.cluster_labels_size();
      centers = required_values<T>(prototype.centers(), tensors);
      cluster_values = static_cast<uint64_t>(prototype.cluster_labels_size());
      break;
    }
    case zyvo::Clustering::kGaussianMixture: {
      const zyvo::GaussianMixtureClustering& mixture = body.gaussian_mixture();
      kind = ClusterKind::GAUSSIAN_MIXTURE;
      cov_type = cov_type_from_file(mixture.covariance_type());
      weights = required_values<T>(mixture.weights(), tensors);
      means = required_values<T>(mixture.means(), tensors);
      covariances = required_values<T>(mixture.covariances(), tensors);
      if (counts.clusters == 0) counts.clusters = static_cast<int64_t>(weights.size());
      deciding_name = "means";
      deciding_values = &means;
      cluster_values = weights.size();
      break;
    }
    // With no body the deciding tensor is null, so both counts stay 0 and the checks below run
    // over empty tables as a prototype.
    case zyvo::Clustering::IMPLEMENTATION_NOT_SET:
      break;
  }
  // Runs after the switch because it needs the final cluster count; requiring at least 1 rules out
  // dividing by zero. Twelve values over 3 clusters give 4 features. Thirteen also give 4, and the
  // table check below then compares 13 values with 3 * 4 = 12.
  if (counts.clusters >= 1 && counts.features == 0) {
    counts.features = static_cast<int64_t>(deciding_values->size()) / counts.clusters;
  }
  // Dimensions in [0, 2^31 - 1] and at most 2^31 - 1 elements, before any count is narrowed.
  LoadLimits::admit_tensor(what + " " + deciding_name, counts.clusters, counts.features, sizeof(T),
                           deciding_values->size());
  const int64_t K = counts.clusters;
  const int64_t F = counts.features;
  require_table_values(what, deciding_name, deciding_values->size(), K * F, "the model");
  if (kind == ClusterKind::GAUSSIAN_MIXTURE) {
    require_table_values(what, "weights", weights.size(), K, "the model");
    // Values each component holds: with F = 4, a full matrix takes 16, a diagonal 4 and a
    // spherical one 1, so 3 components need 48, 12 or 3 values in total.
    const int64_t per_component = cov_type == ClusterCovType::FULL       ? F * F
                                  : cov_type == ClusterCovType::DIAGONAL ? F
                                                                         : 1;
    require_table_values(what, "covariances", covariances.size(), K * per_component, "the model");
  }
  // The per-row scores are sized by the cluster count; with features the centers or means stand
  // behind it, without them only the labels or weights do.
  admit_score_row(what + " scores", K, F > 0, cluster_values, sizeof(float));

  std::unique_ptr<GraphNode> result;
  // The branch is chosen at compile time because each factory takes vectors of its own element
  // type; the one not taken is never instantiated for this T.
  if constexpr (sizeof(T) == 8) {
    result = make_clustering_node_f64(kind, distance, cov_type, std::move(centers),
                                      std::move(weights), std::move(means), std::move(covariances),
                                      static_cast<int>(K), static_cast<int>(F));
  } else {
    result = make_clustering_node(kind, distance, cov_type, std::move(centers), std::move(weights),
                                  std::move(means), std::move(covariances), static_cast<int>(K),
                                  static_cast<int>(F));
  }
  fill_node_names(node, *result);
  return result;
}

}  // namespace

std::unique_ptr<GraphNode> convert_clustering(const zyvo::Node& node,
                                              const DenseEntryMap& tensors) {
  const zyvo::Clustering& body = node.clustering();
  // The two bodies are cases of one oneof, so at most one of the assignments below runs.
  const zyvo::Tensor* deciding = nullptr;
  if (body.has_prototype()) deciding = unwrap_tv(body.prototype().centers(), tensors);
  if (body.has_gaussian_mixture()) deciding = unwrap_tv(body.gaussian_mixture().means(), tensors);
  // The choice is made once, from the deciding tensor alone, before any values are read.
  return holds_doubles(deciding) ? build<double>(node, deciding, tensors)
                                 : build<float>(node, deciding, tensors);
}

}  // namespace zyvo::rt::impl
