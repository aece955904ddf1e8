// The clustering node through its factories: the four prototype distances and the three mixture
// covariance layouts against direct formulas, first-wins ties, NaN rows, the degenerate counts,
// the output-name rules and the width check, in float and double.
#include "runtime/models/clustering/clustering_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/models/common/slot_matrix.h"
#include "support/kernel_twins.h"
#include "support/node_runs.h"
#include "support/status_matchers.h"

namespace clustering_node_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::impl::ClusterCovType;
using zyvo::rt::impl::ClusterDistance;
using zyvo::rt::impl::ClusteringNode;
using zyvo::rt::impl::ClusterKind;
using zyvo::rt::impl::ValueStore;
using ::zyvo::rt::testing::run_node;

// A float, because `Tensor::from_floats` takes the input rows in single precision for both
// instantiations; NaN centers and wanted scores use the double `std::nan("")` instead.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// ln(2π) to ten decimals. It enters every component's log-likelihood as the same -0.5 * F *
// kLog2Pi, so it cancels out of the posteriors and the labels, and its rounding cannot move a
// wanted value.
constexpr double kLog2Pi = 1.8378770664;

// One model description for both precisions: tables are kept in double and `make` narrows them for
// a float model. The defaults describe a model with no clusters and no features, so a test sets
// just the fields its case needs. `covariances` follows `cov_type`: F x F factors per component
// for FULL, F variances for DIAGONAL, one for SPHERICAL.
struct ModelArgs {
  ClusterKind kind = ClusterKind::PROTOTYPE;
  ClusterDistance distance = ClusterDistance::EUCLIDEAN;
  ClusterCovType cov_type = ClusterCovType::FULL;
  std::vector<double> centers, weights, means, covariances;
  int n_clusters = 0, n_features = 0;
};

// The iterator-range constructor converts element by element, so doubles are rounded to the
// nearest float for T = float and copied unchanged for T = double.
template <typename T>
std::vector<T> as(const std::vector<double>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// Builds a node through the factory of T's precision; both factories yield the same
// `ClusteringNode` type, so the tests don't depend on the precision after this point. The input
// name "x" is fixed here, and a test that fills a ValueStore itself has to use it. Outputs go by
// position, labels first and scores second, whatever their names.
template <typename T>
std::unique_ptr<ClusteringNode> make(const ModelArgs& s,
                                     std::vector<std::string> outputs = {"label", "scores"}) {
  std::unique_ptr<ClusteringNode> node;
  if constexpr (sizeof(T) == 8) {
    node = zyvo::rt::impl::make_clustering_node_f64(s.kind, s.distance, s.cov_type, s.centers,
                                                    s.weights, s.means, s.covariances, s.n_clusters,
                                                    s.n_features);
  } else {
    node = zyvo::rt::impl::make_clustering_node(
        s.kind, s.distance, s.cov_type, as<float>(s.centers), as<float>(s.weights),
        as<float>(s.means), as<float>(s.covariances), s.n_clusters, s.n_features);
  }
  node->inputs = {"x"};
  node->outputs = std::move(outputs);
  return node;
}

// ln of the Gaussian density times the weight, through the precision matrix P = U·Uᵀ built from
// the upper triangle of U (d·P·dᵀ, never the product d·U the model takes).
double full_log_likelihood(const std::vector<double>& x, const double* mean, const double* U,
                           double weight, int F) {
  double q = 0, log_diag = 0;
  for (int a = 0; a < F; ++a) {
    for (int b = 0; b < F; ++b) {
      double p = 0;
      // Starting at max(a, b) skips the products with an element below the diagonal, which count
      // as zero in an upper factor. For U = {1, 2, 99, 0.5} this gives P = {5, 1, 1, 0.25}, and
      // the 99 is never read.
      for (int m = std::max(a, b); m < F; ++m) p += U[a * F + m] * U[b * F + m];
      q += (x[a] - mean[a]) * p * (x[b] - mean[b]);
    }
    // det P is the square of the product of U's diagonal, so the sum of these logs is already half
    // of ln det P. That is why the return adds `log_diag` outside the -0.5 factor. With the
    // diagonal 1 and 0.5, det P = 5 * 0.25 - 1 = 0.25 and half its log is ln 0.5.
    log_diag += std::log(U[a * F + a]);
  }
  // The 1e-12 keeps the log finite for a zero weight and has to equal the model's own floor, which
  // the test without features checks. With F = 0 both sums are empty and only the weight term
  // remains.
  return std::log(weight + 1e-12) - 0.5 * (q + F * kLog2Pi) + log_diag;
}

template <typename T>
class ClusteringNodeTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ClusteringNodeTest, Types);

TYPED_TEST(ClusteringNodeTest, PrototypeDistancesTiesAndNaN) {
  // Two centers per case, stored one after the other, so `centers` holds 2 * F values and `want`
  // one distance for each center.
  struct Case {
    std::string what;
    ClusterDistance distance;
    int F;
    std::vector<double> centers;
    std::vector<float> row;
    std::vector<double> want;
    int label;
  };
  const double tie = std::sqrt(2.0);
  // The wanted values can be checked by hand. Row (3, 5) is sqrt(9 + 25) from (0, 0) and 1 from
  // (3, 4); cosine is one minus the similarity, so (0, 2) is 1 from (1, 0) and 0 from (0, 1),
  // whatever the row's length.
  const std::vector<Case> cases = {
      {"equal distances: the first wins",
       ClusterDistance::EUCLIDEAN,
       2,
       {0, 0, 2, 2},
       {1, 1},
       {tie, tie},
       0},
      {"euclidean", ClusterDistance::EUCLIDEAN, 2, {0, 0, 3, 4}, {3, 5}, {std::sqrt(34.0), 1}, 1},
      {"squared", ClusterDistance::SQUARED_EUCLIDEAN, 2, {0, 0, 3, 4}, {3, 0}, {9, 16}, 0},
      {"manhattan", ClusterDistance::MANHATTAN, 2, {0, 0, 3, 4}, {3, 3}, {6, 1}, 1},
      {"cosine", ClusterDistance::COSINE, 2, {1, 0, 0, 1}, {0, 2}, {1, 0}, 1},
      {"cosine of a zero row: every distance 1",
       ClusterDistance::COSINE,
       2,
       {1, 0, 0, 1},
       {0, 0},
       {1, 1},
       0},
      {"cosine without features", ClusterDistance::COSINE, 0, {}, {}, {1, 1}, 0},
      {"euclidean without features", ClusterDistance::EUCLIDEAN, 0, {}, {}, {0, 0}, 0},
      {"a NaN in one center is never chosen",
       ClusterDistance::MANHATTAN,
       1,
       {std::nan(""), 5},
       {0},
       {std::nan(""), 5},
       1},
      {"a NaN row gets label 0",
       ClusterDistance::SQUARED_EUCLIDEAN,
       2,
       {0, 0, 3, 4},
       {kNaN, 1},
       {std::nan(""), std::nan("")},
       0},
  };
  for (const Case& c : cases) {
    ModelArgs s;
    s.distance = c.distance;
    s.centers = c.centers;
    s.n_clusters = 2;
    s.n_features = c.F;
    const ValueStore store = run_node(*make<TypeParam>(s), Tensor::from_floats(1, c.F, c.row));
    const Tensor& label = store.values.at("label");
    const Tensor& scores = store.values.at("scores");
    EXPECT_EQ(label.dtype, DataType::INT32) << c.what;
    EXPECT_EQ(static_cast<const int32_t*>(label.data())[0], c.label) << c.what;
    ASSERT_EQ(scores.cols, 2) << c.what;
    for (int k = 0; k < 2; ++k) {
      // NaN needs its own branch, since EXPECT_NEAR fails on NaN even when both sides are NaN.
      if (std::isnan(c.want[k])) {
        EXPECT_TRUE(std::isnan(scores.get(0, k))) << c.what << " k=" << k;
      } else {
        // The tolerance is absolute near zero and relative for larger distances: 1e-6 for a wanted
        // 0, 1.7e-5 for a wanted 16. That leaves room for float rounding in the scores.
        EXPECT_NEAR(scores.get(0, k), c.want[k], 1e-6 * (1 + c.want[k])) << c.what << " k=" << k;
      }
    }
  }
}

TYPED_TEST(ClusteringNodeTest, MixtureLayoutsAgainstTheDensity) {
  // Component 0 has an asymmetric upper factor and a non-zero element below its diagonal that
  // must be ignored; reading the block transposed or whole changes every posterior.
  const std::vector<double> full = {1.0, 2.0, 99.0, 0.5, 2.0, 0.0, -7.0, 1.0};
  const std::vector<double> means = {0.0, 0.0, 1.0, -1.0};
  const std::vector<double> weights = {0.3, 0.7};
  // DIAGONAL holds one variance per feature, component after component; SPHERICAL below holds one
  // variance per component. Both are variances, whereas `full` holds factors of the precision.
  const std::vector<double> diagonal = {0.5, 2.0, 1.0, 0.25};
  const std::vector<double> spherical = {0.5, 3.0};
  struct Case {
    ClusterCovType type;
    std::vector<double> covariances;
  };
  const std::vector<Case> cases = {{ClusterCovType::FULL, full},
                                   {ClusterCovType::DIAGONAL, diagonal},
                                   {ClusterCovType::SPHERICAL, spherical}};
  // Three rows of two features, each value exact in binary, so the float input adds no rounding
  // before the comparison with the double formula.
  const std::vector<float> x = {1.0f, 0.0f, 0.25f, -0.5f, -1.5f, 2.0f};
  for (const Case& c : cases) {
    ModelArgs s;
    s.kind = ClusterKind::GAUSSIAN_MIXTURE;
    s.cov_type = c.type;
    s.weights = weights;
    s.means = means;
    s.covariances = c.covariances;
    s.n_clusters = 2;
    s.n_features = 2;
    const ValueStore store = run_node(*make<TypeParam>(s), Tensor::from_floats(3, 2, x));
    for (int r = 0; r < 3; ++r) {
      const std::vector<double> row = {x[2 * r], x[2 * r + 1]};
      double ll[2];
      for (int k = 0; k < 2; ++k) {
        // DIAGONAL and SPHERICAL as the upper factor of their precision: 1 / sqrt(v + 1e-9).
        double U[4] = {0, 0, 0, 0};
        if (c.type == ClusterCovType::FULL) {
          // Copies the block with its elements below the diagonal; `full_log_likelihood` skips
          // them, so the wanted value doesn't depend on the 99 or the -7.
          std::copy(full.begin() + 4 * k, full.begin() + 4 * k + 4, U);
        } else {
          for (int j = 0; j < 2; ++j) {
            const double v =
                c.type == ClusterCovType::DIAGONAL ? diagonal[2 * k + j] : spherical[k];
            // Index 3 * j hits 0 and 3, the diagonal of the 2 x 2 matrix; the other elements stay
            // zero. A variance of 0.25 gives a factor of about 2.
            U[3 * j] = 1 / std::sqrt(v + 1e-9);
          }
        }
        ll[k] = full_log_likelihood(row, means.data() + 2 * k, U, weights[k], 2);
      }
      // The softmax of two terms, written with their difference so that neither exponential of a
      // log-likelihood can underflow alone. For the FULL layout and row (1, 0), ll is about -6.235
      // and -2.001, so p1 = 1 / (1 + exp(-4.234)), about 0.986, and the label is 1.
      const double p1 = 1 / (1 + std::exp(ll[0] - ll[1]));
      const Tensor& scores = store.values.at("scores");
      EXPECT_NEAR(scores.get(r, 1), p1, 2e-6) << static_cast<int>(c.type) << " row " << r;
      EXPECT_NEAR(scores.get(r, 0), 1 - p1, 2e-6) << static_cast<int>(c.type) << " row " << r;
      // The strict comparison gives label 0 on equal likelihoods, the same first-wins rule as for
      // prototypes.
      EXPECT_EQ(store.values.at("label").get(r, 0), ll[1] > ll[0] ? 1.0 : 0.0) << r;
    }
  }
}

TYPED_TEST(ClusteringNodeTest, MixtureWithoutFeaturesFollowsTheWeights) {
  ModelArgs s;
  s.kind = ClusterKind::GAUSSIAN_MIXTURE;
  s.weights = {0.0, 0.5, 0.5};  // a zero weight scores ln(1e-12), about -27.63, never -inf
  s.n_clusters = 3;
  // The tensor has two rows and no columns, so the row count must come from its shape and not from
  // the amount of data.
  const ValueStore store = run_node(*make<TypeParam>(s), Tensor::from_floats(2, 0, {}));
  const Tensor& scores = store.values.at("scores");
  // The sum of the three floored weights: 1e-12 + 2 * (0.5 + 1e-12).
  const double total = 1.0 + 3e-12;
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(store.values.at("label").get(r, 0), 1.0);  // the first of the two largest
    // Comparing logs checks the tiny posterior relative to its size: the wanted value is
    // ln(2e-12), about -26.94, and 1e-4 there means about 0.01 % of the ratio. A plain difference
    // at the 1e-7 used for the large posteriors would accept 0.
    EXPECT_NEAR(std::log(scores.get(r, 0) / scores.get(r, 1)), std::log(1e-12 / 0.5), 1e-4);
    EXPECT_NEAR(scores.get(r, 0), 1e-12 / total, 1e-15);
    EXPECT_NEAR(scores.get(r, 1), (0.5 + 1e-12) / total, 1e-7);
    EXPECT_NEAR(scores.get(r, 2), (0.5 + 1e-12) / total, 1e-7);
  }
}

TYPED_TEST(ClusteringNodeTest, MixtureNaNRowIsWhollyNaNWithLabelZero) {
  ModelArgs s;
  s.kind = ClusterKind::GAUSSIAN_MIXTURE;
  s.cov_type = ClusterCovType::SPHERICAL;
  s.weights = {0.5, 0.5};
  s.means = {0, 5};
  s.covariances = {1, 1};
  s.n_clusters = 2;
  s.n_features = 1;
  // The NaN row comes first and an ordinary one follows, so a NaN leaking into the next row would
  // show. The value 4 lies 4 from mean 0 and 1 from mean 5, which makes its label 1.
  const ValueStore store = run_node(*make<TypeParam>(s), Tensor::from_floats(2, 1, {kNaN, 4.0f}));
  const Tensor& scores = store.values.at("scores");
  EXPECT_EQ(store.values.at("label").get(0, 0), 0.0);
  EXPECT_TRUE(std::isnan(scores.get(0, 0)) && std::isnan(scores.get(0, 1)));
  EXPECT_EQ(store.values.at("label").get(1, 0), 1.0);
  EXPECT_NEAR(scores.get(1, 0) + scores.get(1, 1), 1.0, 1e-6);
}

TYPED_TEST(ClusteringNodeTest, OutputNamesAndShapes) {
  ModelArgs one;
  one.centers = {2};
  one.n_clusters = 1;
  one.n_features = 1;
  struct Case {
    std::string what;
    ModelArgs model;
    std::vector<std::string> outputs;
    int rows, cols;
    // When false, the scores must be absent from the store, and the two expected dimensions after
    // it are not read.
    bool scores_stored;
    int score_rows, score_cols;
  };
  // The first case feeds two columns to a model with no features and no clusters: it must still
  // succeed and store a score tensor with rows but no columns.
  const std::vector<Case> cases = {
      {"no implementation: labels 0, rows x 0 scores",
       ModelArgs{},
       {"label", "scores"},
       3,
       2,
       true,
       3,
       0},
      {"one name: the labels only", one, {"label"}, 2, 1, false, 0, 0},
      {"one row, one cluster: 1 x 1", one, {"label", "scores", "ignored"}, 1, 1, true, 1, 1},
  };
  for (const Case& c : cases) {
    const auto node = make<TypeParam>(c.model, c.outputs);
    const std::vector<float> x(static_cast<size_t>(c.rows * c.cols), 1.0f);
    const ValueStore store = run_node(*node, Tensor::from_floats(c.rows, c.cols, x));
    const Tensor& label = store.values.at("label");
    EXPECT_EQ(label.dtype, DataType::INT32) << c.what;
    EXPECT_EQ(label.rows, c.rows) << c.what;
    EXPECT_EQ(label.cols, 1) << c.what;
    for (int r = 0; r < c.rows; ++r) EXPECT_EQ(label.get(r, 0), 0.0) << c.what;
    EXPECT_EQ(store.values.count("scores"), c.scores_stored ? 1u : 0u) << c.what;
    EXPECT_EQ(store.values.count("ignored"), 0u) << c.what;
    if (c.scores_stored) {
      const Tensor& scores = store.values.at("scores");
      // The scores are FLOAT32 for the double model too; only the arithmetic inside differs in
      // precision.
      EXPECT_EQ(scores.dtype, DataType::FLOAT32) << c.what;
      EXPECT_EQ(scores.rows, c.score_rows) << c.what;
      EXPECT_EQ(scores.cols, c.score_cols) << c.what;
    }
  }
}

TYPED_TEST(ClusteringNodeTest, WidthOtherThanTheFeatureCountFailsAndStoresNothing) {
  ModelArgs s;
  s.centers = {0, 0, 1, 1};
  s.n_clusters = 2;
  s.n_features = 2;
  const auto node = make<TypeParam>(s);
  // One width below the model's two features and one above, so a check for too few columns alone
  // would not pass.
  for (const int width : {1, 3}) {
    // A new store for each width and a direct `execute`, because the test needs the returned
    // status and must find no output left by an earlier pass.
    ValueStore store;
    store.values["x"] =
        Tensor::from_floats(2, width, std::vector<float>(static_cast<size_t>(2 * width), 0.5f));
    const auto status = node->execute(store, 2);
    ASSERT_THAT(status, StatusIs(ErrorCode::INVALID_ARGUMENT, "zyvo: clustering input has " +
                                                                  std::to_string(width) +
                                                                  " features, model expects 2"))
        << width;
    EXPECT_EQ(store.values.count("label"), 0u);
    EXPECT_EQ(store.values.count("scores"), 0u);
  }
  // A model without features takes any width.
  ModelArgs weights_only;
  weights_only.kind = ClusterKind::GAUSSIAN_MIXTURE;
  weights_only.weights = {0.25, 0.75};
  weights_only.n_clusters = 2;
  const ValueStore store =
      run_node(*make<TypeParam>(weights_only), Tensor::from_floats(1, 3, {1, 2, 3}));
  // The larger weight, 0.75, decides; the three input values play no part.
  EXPECT_EQ(store.values.at("label").get(0, 0), 1.0);
}

// A batch of 150 rows (more than two blocks of rows) gives every row the bits it gets alone, for
// every distance.
TYPED_TEST(ClusteringNodeTest, ABatchGivesEachRowItsOwnBits) {
  using T = TypeParam;
  constexpr int K = 5, F = 7, rows = 150;
  std::vector<double> centers(K * F), values(rows * F);
  for (size_t i = 0; i < centers.size(); ++i) centers[i] = std::sin(1.3 * i);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(0.7 * i);
  // The rows are converted to T up front because this test calls the implementation directly,
  // without the node's FLOAT32 input in between.
  const std::vector<T> X = as<T>(values);
  for (const ClusterDistance distance :
       {ClusterDistance::EUCLIDEAN, ClusterDistance::SQUARED_EUCLIDEAN, ClusterDistance::MANHATTAN,
        ClusterDistance::COSINE}) {
    ModelArgs s;
    s.distance = distance;
    s.centers = centers;
    s.n_clusters = K;
    s.n_features = F;
    // The node is a temporary that lives until the end of this whole expression, long enough for
    // the call that uses its `impl()`. Taking `impl()` out into a variable would also require
    // keeping the node in one.
    zyvo::rt::testing::expect_batch_gives_each_row_its_own_bits(
        make<T>(s)->impl(), X, rows, F, K,
        "distance " + std::to_string(static_cast<int>(distance)));
  }
}

// The node converts a double model's FLOAT32 input a block of rows at a time (a float model reads
// it in place): batches of one full block and of two blocks and a part, with NaN, infinities and
// the other edge values among the inputs, give every row of the labels and scores what it gets
// alone, for every distance and the three mixture layouts.
TYPED_TEST(ClusteringNodeTest, BlocksOfRowsLandWhereTheyBelong) {
  constexpr int K = 5, F = 150;
  // sizeof(double) is used for the float model as well, so both instantiations run the same row
  // counts.
  const int block = zyvo::rt::impl::row_block_size(1 << 20, F, sizeof(double));
  std::vector<double> table(K * F), spread(K * F), upper(K * F * F, 0.0);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = std::sin(1.3 * i);
    // 0.5 plus a square lies between 0.5 and 1.5, so each entry is a valid positive variance.
    spread[i] = 0.5 + std::cos(0.3 * i) * std::cos(0.3 * i);
  }
  for (int k = 0; k < K; ++k) {
    for (int i = 0; i < F; ++i) {
      // Element (i, j) of component k in row-major blocks of F * F; for k = 1, i = 2, j = 3 that
      // is (150 + 2) * 150 + 3 = 22803. The diagonal runs from 1.0 to 1.4 over the components, so
      // its logs are finite, and below it the initial zeros stay.
      for (int j = i; j < F; ++j) upper[(k * F + i) * F + j] = i == j ? 1.0 + 0.1 * k : 0.01;
    }
  }
  std::vector<ModelArgs> models;
  for (const ClusterDistance distance :
       {ClusterDistance::EUCLIDEAN, ClusterDistance::SQUARED_EUCLIDEAN, ClusterDistance::MANHATTAN,
        ClusterDistance::COSINE}) {
    // The reference is valid only until the next `emplace_back`, which may move the vector's
    // elements; each pass finishes with it before the next one adds a model.
    ModelArgs& s = models.emplace_back();
    s.distance = distance;
    s.centers = table;
  }
  for (const ClusterCovType type :
       {ClusterCovType::FULL, ClusterCovType::DIAGONAL, ClusterCovType::SPHERICAL}) {
    ModelArgs& s = models.emplace_back();
    s.kind = ClusterKind::GAUSSIAN_MIXTURE;
    s.cov_type = type;
    s.weights = {0.1, 0.2, 0.3, 0.15, 0.25};
    s.means = table;
    s.covariances = type == ClusterCovType::FULL ? upper : spread;
  }
  // The sizes are filled in here for all seven models, four prototype and three mixture ones,
  // before any node is built.
  for (ModelArgs& s : models) {
    s.n_clusters = K;
    s.n_features = F;
    const auto node = make<TypeParam>(s);
    for (const int rows : {block, 2 * block + 5}) {
      zyvo::rt::testing::expect_batch_rows_equal_lone_rows(
          *node, zyvo::rt::testing::float_rows_with_edges(rows, F, 37, -1.5, 1.5),
          "kind " + std::to_string(static_cast<int>(s.kind)) + " distance " +
              std::to_string(static_cast<int>(s.distance)) + " covariances " +
              std::to_string(static_cast<int>(s.cov_type)) + ", " + std::to_string(rows) + " rows");
    }
  }
}

}  // namespace
}  // namespace clustering_node_test
