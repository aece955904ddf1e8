/*
 * Builds ready-to-score anomaly detector nodes from raw parameter arrays, one factory per
 * algorithm. Each factory checks counts and array lengths first, because the scoring code indexes
 * those arrays by the declared sizes, then gets a record from make_impl, moves the arrays in and
 * hands the record to the node. Derived data such as kernel tails, search layout and density
 * tables is computed here as well, so the work is done once rather than on each run. Bad
 * parameters leave through refuse or a helper's exception, before any node exists.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/models/anomaly/anomaly_node.h"
#include "runtime/models/anomaly/isolation_forest.h"
#include "runtime/models/anomaly/lof_search.h"
#include "runtime/models/common/tiled_sums.h"

namespace zyvo::rt::impl {
namespace {

[[noreturn]] void refuse(const std::string& what) {
  throw std::runtime_error("zyvo: anomaly detector: " + what);
}

// Must run before check_holds on the same counts: with -2 rows and -3 columns the product is 6 and
// would look like a valid size, and -1 x 3 would ask for -3 values, which even an empty array
// holds.
void check_count(const char* what, int64_t value) {
  if (value < 0) refuse(std::string(what) + " is negative (" + std::to_string(value) + ")");
}

// Refuses `values` shorter than rows x cols, the product taken in 64 bits.
void check_holds(const char* what, const std::vector<double>& values, int64_t rows, int64_t cols) {
  // The callers pass int counts, so the product stays below 2^62 and cannot overflow. 70000 x
  // 70000 is 4,900,000,000, already too large for 32 bits. Surplus values are accepted.
  const int64_t needed = rows * cols;
  if (static_cast<int64_t>(values.size()) < needed) {
    refuse(std::string(what) + " holds " + std::to_string(values.size()) + " values, " +
           std::to_string(needed) + " needed");
  }
}

// Sets the fields that all detectors share; the rest keep the defaults of Impl, so a factory fills
// in only what its own algorithm reads.
std::unique_ptr<AnomalyDetectionNode::Impl> make_impl(AnomalyAlgorithm algorithm, double offset,
                                                      std::vector<AnomalyOutput> outputs) {
  auto impl = std::make_unique<AnomalyDetectionNode::Impl>();
  impl->algorithm = algorithm;
  impl->offset = offset;
  impl->outputs = std::move(outputs);
  return impl;
}

}  // namespace

std::unique_ptr<GraphNode> make_isolation_forest_node(std::vector<IsolationTree> trees,
                                                      long max_samples, double offset,
                                                      std::vector<AnomalyOutput> outputs) {
  auto impl = make_impl(AnomalyAlgorithm::ISOLATION_FOREST, offset, std::move(outputs));
  // Starting at -1 makes a forest without splits need 0 columns, and the -1 entries of nodes that
  // do not split leave the maximum alone. Split features 0, 4 and 2 give a width of 5.
  int64_t largest = -1;
  for (size_t t = 0; t < trees.size(); ++t) {
    check_isolation_tree(trees[t], static_cast<int>(t));
    for (const int feature : trees[t].split_feature) largest = std::max<int64_t>(largest, feature);
  }
  // Computed in 64 bits because feature 2147483647 would need 2147483648 columns, one more than an
  // int holds; that forest is refused, so the cast below loses nothing.
  const int64_t width = largest + 1;
  if (width > std::numeric_limits<int32_t>::max()) {
    refuse("isolation forest splits on feature " + std::to_string(largest) +
           ", beyond the widest input");
  }
  impl->n_features = static_cast<int>(width);
  impl->trees = std::move(trees);
  impl->max_samples = max_samples;
  return std::make_unique<AnomalyDetectionNode>(std::move(impl));
}

std::unique_ptr<GraphNode> make_one_class_svm_node(AnomalyKernel kernel,
                                                   std::vector<double> support_vectors,
                                                   std::vector<double> dual_coef, double intercept,
                                                   double gamma, int degree, double coef0,
                                                   int n_support, int n_features, double offset,
                                                   std::vector<AnomalyOutput> outputs) {
  check_count("one-class SVM support vector count", n_support);
  check_count("one-class SVM feature count", n_features);
  // Three support vectors of four features need 12 values here and three dual coefficients in the
  // next check, one per vector.
  check_holds("one-class SVM support_vectors", support_vectors, n_support, n_features);
  check_holds("one-class SVM dual_coefficients", dual_coef, n_support, 1);
  auto impl = make_impl(AnomalyAlgorithm::ONE_CLASS_SVM, offset, std::move(outputs));
  impl->kernel = kernel;
  // The tails must be taken before the next line moves support_vectors away, after which the local
  // vector no longer holds the data.
  impl->support_vector_tails = tile_tails(support_vectors.data(), n_support, n_features);
  impl->support_vectors = std::move(support_vectors);
  impl->dual_coef = std::move(dual_coef);
  impl->intercept = intercept;
  impl->gamma = gamma;
  impl->degree = degree;
  impl->coef0 = coef0;
  impl->n_support = n_support;
  impl->n_features = n_features;
  return std::make_unique<AnomalyDetectionNode>(std::move(impl));
}

std::unique_ptr<GraphNode> make_linear_one_class_svm_node(std::vector<double> coef,
                                                          double intercept, double offset,
                                                          int n_features,
                                                          std::vector<AnomalyOutput> outputs) {
  check_count("linear one-class SVM feature count", n_features);
  // One coefficient per input column, checked as an n_features x 1 table.
  check_holds("linear one-class SVM coefficients", coef, n_features, 1);
  auto impl = make_impl(AnomalyAlgorithm::LINEAR_ONE_CLASS_SVM, offset, std::move(outputs));
  impl->coef = std::move(coef);
  impl->intercept = intercept;
  impl->n_features = n_features;
  return std::make_unique<AnomalyDetectionNode>(std::move(impl));
}

std::unique_ptr<GraphNode> make_local_outlier_factor_node(
    std::vector<double> reference, int n_samples, int n_features, int n_neighbors,
    const std::string& metric, double p, double offset, std::vector<AnomalyOutput> outputs,
    ThreadPool* pool, uint64_t counted_steps, uint64_t* steps_taken) {
  check_count("local outlier factor sample count", n_samples);
  check_count("local outlier factor feature count", n_features);
  check_holds("local outlier factor reference_samples", reference, n_samples, n_features);
  auto impl = make_impl(AnomalyAlgorithm::LOCAL_OUTLIER_FACTOR, offset, std::move(outputs));
  impl->reference = std::move(reference);
  impl->n_samples = n_samples;
  impl->n_features = n_features;
  impl->n_neighbors = std::max(1, n_neighbors);
  // The exponent has to be settled before the awkward rows and the search layout are derived,
  // since both depend on it.
  impl->p = lof_exponent(metric, p);
  // Reads the rows through impl->reference because the parameter was moved from above.
  impl->awkward = lof_awkward_rows(impl->reference.data(), n_samples, n_features, impl->p);
  // An empty flag vector means that no row is awkward and counts as 0.
  impl->awkward_rows = std::count(impl->awkward.begin(), impl->awkward.end(), uint8_t{1});
  impl->search_layout = lof_search_layout(impl->reference.data(), n_samples, n_features, impl->p);
  LofWorkMeter meter(counted_steps);
  try {
    // Comes last because the precomputation reads the rows, exponent, neighbour count, awkward
    // flags and search layout set above.
    impl->precompute_lof(pool, &meter);
  } catch (const LofWorkExceeded&) {
    // The steps spent before the limit was hit are still reported, then the exception goes on to
    // the caller. Both paths add to the total instead of overwriting it, so one counter can serve
    // several nodes.
    if (steps_taken != nullptr) *steps_taken += meter.used();
    throw;
  }
  if (steps_taken != nullptr) *steps_taken += meter.used();
  return std::make_unique<AnomalyDetectionNode>(std::move(impl));
}

std::unique_ptr<GraphNode> make_elliptic_envelope_node(std::vector<double> location,
                                                       std::vector<double> precision,
                                                       int n_features, double offset,
                                                       std::vector<AnomalyOutput> outputs) {
  check_count("elliptic envelope feature count", n_features);
  check_holds("elliptic envelope location", location, n_features, 1);
  // The emptiness test comes first because check_holds would refuse an empty matrix whenever
  // n_features is above 0. With three features a stored precision needs nine values and the
  // location three.
  if (!precision.empty()) {
    check_holds("elliptic envelope precision", precision, n_features, n_features);
  }
  auto impl = make_impl(AnomalyAlgorithm::ELLIPTIC_ENVELOPE, offset, std::move(outputs));
  impl->location = std::move(location);
  impl->precision = std::move(precision);
  impl->n_features = n_features;
  return std::make_unique<AnomalyDetectionNode>(std::move(impl));
}

}  // namespace zyvo::rt::impl
