// The anomaly-detection graph node: the in-memory record of one of five detectors (isolation
// forest, kernel and linear one-class SVM, local outlier factor, elliptic envelope), the factories
// the loader's conversion calls, and the node that scores rows. The record is complete when its
// factory returns and never changes afterwards, so one node scores rows on many threads at once.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/graph/graph_node.h"
#include "runtime/models/anomaly/detector_work.h"

namespace zyvo::rt::impl {

class ThreadPool;

// What one node output carries.
enum class AnomalyOutput : uint8_t { RAW_SCORE = 0, DECISION = 1, LABEL = 2 };
enum class AnomalyKernel : uint8_t { LINEAR = 0, POLY = 1, RBF = 2, SIGMOID = 3 };
enum class KernelType : uint8_t;
// The SVM kernel an anomaly kernel computes (one_class_svm.cc).
KernelType runtime_kernel(AnomalyKernel kernel);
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
    // What the neighbour search reads besides the rows, per chunk of them (lof_search_layout),
    // and which reference rows hold an awkward value for p (lof_awkward_values): empty when none
    // does, else one flag a row, with their count.
    std::vector<std::vector<double>> search_layout;
    std::vector<uint8_t> awkward;
    int64_t awkward_rows = 0;

    // The score of one row of n_features values; larger means more normal.
    double score_one(const double* row) const;
    // scores[r] = score_one(row r) for r < rows of X (row-major, `width` values a row, at least
    // n_features), bit for bit; the kernel one-class SVM computes the kernel values of a chunk of
    // rows at once, the local outlier factor searches for blocks of rows at once, charging
    // `meter` when given with the steps its count before the rows ran leaves out (lof_search).
    void score_rows(const double* X, int rows, int width, double* scores,
                    LofWorkMeter* meter = nullptr) const;
    // The nearest reference rows of `query` in ascending (distance, index) order, NaN distances
    // last; `exclude` is a reference row left out of the search, or -1.
    void knn(const double* query, int exclude, std::vector<int>& idx,
             std::vector<double>& dist) const;
    // The density of `query` from its neighbours found by knn(query, exclude).
    double local_reachability_density(const double* query, int exclude) const;
    // The density from a neighbour list already found.
    double density_of(const std::vector<int>& idx, const std::vector<double>& dist) const;
    double density_of(const int* idx, const double* dist, int k) const;
    // The score of a row from its neighbour list (k of them, in knn's order).
    double score_of(const int* idx, const double* dist, int k) const;
    // Fills k_distance and lrd from the reference rows, what knn and local_reachability_density
    // give row by row, bit for bit; called once by the factory, on `pool`'s workers when there is
    // one (lof_tables.cc), after search_layout and awkward are set. Without features every
    // distance is the same, so the tables are filled without a search. With a meter, charges it
    // what lof_precompute_steps leaves out as it runs (lof_search); past its allowance it throws
    // LofWorkExceeded.
    void precompute_lof(ThreadPool* pool = nullptr, LofWorkMeter* meter = nullptr);

    double isolation_forest_score(const double* row) const;
    double one_class_svm_score(const double* row) const;
    void one_class_svm_scores(const double* X, int rows, double* scores) const;
    double linear_one_class_svm_score(const double* row) const;
    double local_outlier_factor_score(const double* row) const;
    void local_outlier_factor_scores(const double* X, int rows, double* scores,
                                     LofWorkMeter* meter) const;
    double elliptic_envelope_score(const double* row) const;
  };

  explicit AnomalyDetectionNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Gathers the inputs as FLOAT64 (an input shorter than the run throws), checks the width, scores
  // every row and writes one n x 1 FLOAT64 column per output name: the score, the score minus the
  // offset, or the label (+1 when score - offset >= 0, else -1). A width other than n_features
  // (for the isolation forest: a narrower one) returns INVALID_ARGUMENT and writes nothing.
  Status execute(ValueStore& store, int n) const override;
  // Each row is scored from that row of the inputs alone, into outputs of the widths the model
  // fixes.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override;

  const Impl& impl() const { return *impl_; }

  // What scoring one row costs, in load-work steps (detector_work.h), counted before the row
  // runs: `steps` for every row, and `awkward_steps` more for a row that holds a value
  // `awkward` marks. The parts that depend on the values the node meets are charged, as it
  // runs, to the meter given to count_work.
  struct RowWork {
    uint64_t steps = 0;
    uint64_t awkward_steps = 0;
    LofAwkward awkward;
  };
  RowWork row_work() const;
  // Reads its inputs once and scores each row at row_work's steps (a row awkward for it is
  // counted by the loader, which sees the case's values).
  NodeWork run_work(const WorkReads& reads) const override;
  // Whether the node's scoring charges a meter as it runs (the local outlier factor's search).
  bool counts_work() const { return impl_->algorithm == AnomalyAlgorithm::LOCAL_OUTLIER_FACTOR; }
  // Load time only, while the loader runs the model's cases and before any other run: every run
  // until the next call charges `meter` (null: none) with what row_work leaves out.
  void count_work(LofWorkMeter* meter) { meter_ = meter; }

 private:
  std::unique_ptr<Impl> impl_;
  LofWorkMeter* meter_ = nullptr;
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
// n_neighbors below 1 becomes 1; p is lof_exponent(metric, p). The tables are computed on `pool`
// when one is given, the work they count as they run held to `counted_steps` (precompute_lof);
// the steps counted are added to `*steps_taken` when it is given.
std::unique_ptr<GraphNode> make_local_outlier_factor_node(
    std::vector<double> reference, int n_samples, int n_features, int n_neighbors,
    const std::string& metric, double p, double offset, std::vector<AnomalyOutput> outputs,
    ThreadPool* pool = nullptr, uint64_t counted_steps = std::numeric_limits<uint64_t>::max(),
    uint64_t* steps_taken = nullptr);
// An empty precision stands for the identity; any other must hold n_features x n_features values.
std::unique_ptr<GraphNode> make_elliptic_envelope_node(std::vector<double> location,
                                                       std::vector<double> precision,
                                                       int n_features, double offset,
                                                       std::vector<AnomalyOutput> outputs);

}  // namespace zyvo::rt::impl
