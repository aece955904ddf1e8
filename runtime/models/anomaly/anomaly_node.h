// The anomaly-detection graph node: the in-memory record of one of five detectors (isolation
// forest, kernel and linear one-class SVM, local outlier factor, elliptic envelope), the factories
// the loader's conversion calls, and the node that scores rows. The record is complete when its
// factory returns and never changes afterwards, so one node scores rows on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

// What one node output carries.
enum class AnomalyOutput : uint8_t { RAW_SCORE = 0, DECISION = 1, LABEL = 2 };
enum class AnomalyKernel : uint8_t { LINEAR = 0, POLY = 1, RBF = 2, SIGMOID = 3 };
enum class AnomalyAlgorithm : uint8_t {
  ISOLATION_FOREST = 0,
  ONE_CLASS_SVM = 1,
  LINEAR_ONE_CLASS_SVM = 2,
  LOCAL_OUTLIER_FACTOR = 3,
  ELLIPTIC_ENVELOPE = 4,
};

// One isolation tree as parallel arrays by node number (root 0). Every array but `children` has
// the tree's node count of entries; the children of node i are children[children_offset[i]] and
// the entry after it.
struct IsolationTree {
  std::vector<uint8_t> is_leaf;
  std::vector<int> split_feature;  // -1: none
  std::vector<double> threshold;
  std::vector<int> children;
  std::vector<int> children_offset;  // -1: none
  std::vector<int> children_count;
  std::vector<double> leaf_value;  // path length credited when a row stops at the node
};

class AnomalyDetectionNode : public GraphNode {
 public:
  // A plain record; each detector uses only its own fields.
  struct Impl {
    AnomalyAlgorithm algorithm = AnomalyAlgorithm::ISOLATION_FOREST;
    double offset = 0.0;
    int n_features = 0;
    std::vector<AnomalyOutput> outputs;
    // Isolation forest.
    std::vector<IsolationTree> trees;
    int64_t max_samples = 0;
    // Elliptic envelope: the centre and the n_features x n_features precision, row-major; an
    // empty precision is the identity, which needs no stored matrix.
    std::vector<double> location;
    std::vector<double> precision;
    // Linear one-class SVM.
    std::vector<double> coef;
    // Kernel one-class SVM: n_support x n_features support vectors, row-major, and the tails of
    // the tiled kernel rows (tile_tails of the support vectors).
    std::vector<double> support_vectors;
    std::vector<double> support_vector_tails;
    std::vector<double> dual_coef;
    double intercept = 0.0;
    AnomalyKernel kernel = AnomalyKernel::RBF;
    double gamma = 1.0;
    int degree = 3;
    double coef0 = 0.0;
    int n_support = 0;
    // Local outlier factor: n_samples x n_features reference rows, row-major, with the density
    // and k-distance of each.
    std::vector<double> reference;
    std::vector<double> lrd;
    std::vector<double> k_distance;
    int n_samples = 0;
    int n_neighbors = 20;
    double p = 2.0;

    // The score of one row of n_features values; larger means more normal.
    double score_one(const double* row) const;
    // scores[r] = score_one(row r) for r < rows of X (row-major, `width` values a row, at least
    // n_features), bit for bit; the kernel one-class SVM computes the kernel values of a chunk of
    // rows at once.
    void score_rows(const double* X, int rows, int width, double* scores) const;
    // The nearest reference rows of `query` in ascending (distance, index) order, NaN distances
    // last; `exclude` is a reference row left out of the search, or -1.
    void knn(const double* query, int exclude, std::vector<int>& idx,
             std::vector<double>& dist) const;
    // The density of `query` from its neighbours found by knn(query, exclude).
    double local_reachability_density(const double* query, int exclude) const;
    // The density from a neighbour list already found.
    double density_of(const std::vector<int>& idx, const std::vector<double>& dist) const;
    // Fills k_distance and lrd from the reference rows; called once by the factory. Without
    // features every distance is the same, so the tables are filled without a search.
    void precompute_lof();

    double isolation_forest_score(const double* row) const;
    double one_class_svm_score(const double* row) const;
    void one_class_svm_scores(const double* X, int rows, double* scores) const;
    double linear_one_class_svm_score(const double* row) const;
    double local_outlier_factor_score(const double* row) const;
    double elliptic_envelope_score(const double* row) const;
  };

  explicit AnomalyDetectionNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Gathers the inputs as FLOAT64 (an input shorter than the run throws), checks the width, scores
  // every row and writes one n x 1 FLOAT64 column per output name: the score, the score minus the
  // offset, or the label (+1 when score - offset >= 0, else -1). A width other than n_features
  // (for the isolation forest: a narrower one) returns INVALID_ARGUMENT and writes nothing.
  Status execute(ValueStore& store, int n) const override;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The factories: vectors are moved in; each throws std::runtime_error ("zyvo: anomaly detector:
// ...") for parameters whose arrays are shorter than their sizes say or that scoring could not
// walk safely.
//
// n_features = 1 + the largest split_feature entry (0 without any). Refuses trees whose arrays
// disagree with their node count, whose links close a cycle on a walk, and a width past 2^31 - 1.
std::unique_ptr<GraphNode> make_isolation_forest_node(std::vector<IsolationTree> trees,
                                                      long max_samples, double offset,
                                                      std::vector<AnomalyOutput> outputs);
std::unique_ptr<GraphNode> make_one_class_svm_node(AnomalyKernel kernel,
                                                   std::vector<double> support_vectors,
                                                   std::vector<double> dual_coef, double intercept,
                                                   double gamma, int degree, double coef0,
                                                   int n_support, int n_features, double offset,
                                                   std::vector<AnomalyOutput> outputs);
std::unique_ptr<GraphNode> make_linear_one_class_svm_node(std::vector<double> coef,
                                                          double intercept, double offset,
                                                          int n_features,
                                                          std::vector<AnomalyOutput> outputs);
// The Minkowski exponent of a local outlier factor: "manhattan", "cityblock" and "l1" give 1,
// "euclidean" and "l2" 2, any other metric the p given.
double lof_exponent(const std::string& metric, double p);
// The work of precompute_lof, in steps of about one term of a vectorised distance: two scans of
// the other n_samples - 1 reference rows for every one, each pair costing its ranking among the
// nearest (more for more neighbours) and n_features distance terms (64 steps each for an exponent
// other than 1, 2 and infinity, whose terms are powers). 0 without features: every distance is
// then the same, and the tables are filled without a scan.
uint64_t lof_precompute_steps(int64_t n_samples, int64_t n_features, int64_t n_neighbors, double p);
// n_neighbors below 1 becomes 1; p is lof_exponent(metric, p).
std::unique_ptr<GraphNode> make_local_outlier_factor_node(
    std::vector<double> reference, int n_samples, int n_features, int n_neighbors,
    const std::string& metric, double p, double offset, std::vector<AnomalyOutput> outputs);
// An empty precision stands for the identity; any other must hold n_features x n_features values.
std::unique_ptr<GraphNode> make_elliptic_envelope_node(std::vector<double> location,
                                                       std::vector<double> precision,
                                                       int n_features, double offset,
                                                       std::vector<AnomalyOutput> outputs);

}  // namespace zyvo::rt::impl
