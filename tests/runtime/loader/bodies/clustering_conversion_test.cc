// Conversion of clustering bodies: the model kind, counts from shapes, labels and weights, the
// precision decision, the enum mappings, and the bodies refused at load.
#include "runtime/loader/bodies/clustering_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/clustering/clustering_node.h"

namespace zyvo::rt::impl {
namespace clustering_conversion_test {
namespace {

// Through the loader's dispatch by body kind, as a model load converts it.
std::unique_ptr<GraphNode> convert(const std::string& body, const DenseEntryMap& entries) {
  // The constant map goes away when this returns; the tests look only at the node. No limits
  // object is created here, so the size refusals further down quote an allowance of 1048576 bytes
  // and not the length of the text.
  ConstantMap constants;
  return convert_node_impl(parse_text<zyvo::Node>("name: 'm' clustering { " + body + " }"),
                           constants, entries);
}

// As a reference cast this throws std::bad_cast for any other node type, which fails the test
// before a field is read.
const ClusteringNode::Impl& impl_of(const GraphNode& node) {
  return dynamic_cast<const ClusteringNode&>(node).impl();
}

// compute() on one row of the model's own precision: the scores of that row.
std::vector<double> scores(const ClusteringNode::Impl& impl, const std::vector<double>& row) {
  // One row gives one score for each cluster, so n_clusters() entries are enough. compute() also
  // writes a label, which needs a place to go but is not returned.
  std::vector<float> out(static_cast<size_t>(impl.n_clusters()));
  float label = -1;
  // The element type of the input has to match the model's. A FLOAT64 model takes the row as it
  // is, any other gets a copy narrowed to float; the scores come back as float in both branches.
  if (impl.dtype() == DataType::FLOAT64) {
    impl.compute(row.data(), 1, &label, out.data());
  } else {
    const std::vector<float> x(row.begin(), row.end());
    impl.compute(x.data(), 1, &label, out.data());
  }
  return std::vector<double>(out.begin(), out.end());
}

// Each case gives a body, the precision and counts it should produce, and the scores of one row,
// so a centre table read in the wrong order or width shows up in the distances.
TEST(ClusteringConvertTest, CountsPrecisionAndDistances) {
  // The map below stores a pointer to this tensor, so the tensor has to outlive every conversion
  // that resolves 'c'.
  zyvo::Tensor entry = parse_text<zyvo::Tensor>(
      "type { dtype: FLOAT64 shape: [2, 2] } float64_data { values: [0, 0, 3, 4] }");
  const DenseEntryMap entries = {{"c", &entry}};
  const std::string centers =
      "centers { tensor { type { shape: [2, 2] } float32_data { values: [0, 0, 3, 4] } } }";
  // Row (1, 1) against centre (3, 4): the dot product is 7 and the norms are sqrt(2) and 5, whose
  // product is sqrt(50), so the distance is about 0.01. The other centre is the zero vector, for
  // which the expected distance is 1.
  const double cosine1 = 1 - 7 / std::sqrt(50.0);
  struct Case {
    std::string body;
    DataType dtype;
    int clusters, features;
    std::vector<double> row, want;
  };
  // From (1, 1) to centres (0, 0) and (3, 4) the squared distances are 2 and 4 + 9 = 13, and the
  // Manhattan distances 2 and 2 + 3 = 5. An unset measure and the unknown value 99 both act as
  // EUCLIDEAN. In the one-dimensional case six values over two labels give three features. The
  // model is FLOAT64 if the tensor's type says so, even with float32_data, or if float64_data is
  // stored without a dtype.
  const std::vector<Case> cases = {
      {"", DataType::FLOAT32, 0, 0, {}, {}},
      {"prototype { " + centers + " }",
       DataType::FLOAT32,
       2,
       2,
       {1, 1},
       {std::sqrt(2.0), std::sqrt(13.0)}},
      {"prototype { distance_measure: EUCLIDEAN " + centers + " }",
       DataType::FLOAT32,
       2,
       2,
       {1, 1},
       {std::sqrt(2.0), std::sqrt(13.0)}},
      {"prototype { distance_measure: 99 " + centers + " }",
       DataType::FLOAT32,
       2,
       2,
       {1, 1},
       {std::sqrt(2.0), std::sqrt(13.0)}},
      {"prototype { distance_measure: SQUARED_EUCLIDEAN " + centers + " }",
       DataType::FLOAT32,
       2,
       2,
       {1, 1},
       {2, 13}},
      {"prototype { distance_measure: MANHATTAN " + centers + " }",
       DataType::FLOAT32,
       2,
       2,
       {1, 1},
       {2, 5}},
      {"prototype { distance_measure: COSINE " + centers + " }",
       DataType::FLOAT32,
       2,
       2,
       {1, 1},
       {1, cosine1}},
      // One dimension: the cluster count from the labels, the features from the value count.
      {"prototype { centers { tensor { type { shape: [6] } float32_data { values: [0, 0, 0, 1, 1, "
       "1] } } } cluster_labels { int_value: 0 } cluster_labels { int_value: 1 } }",
       DataType::FLOAT32,
       2,
       3,
       {1, 1, 1},
       {std::sqrt(3.0), 0}},
      {"prototype { distance_measure: SQUARED_EUCLIDEAN centers { tensor_ref { id: 'c' } } }",
       DataType::FLOAT64,
       2,
       2,
       {1, 1},
       {2, 13}},
      {"prototype { distance_measure: SQUARED_EUCLIDEAN centers { tensor { type { shape: [2, 1] }"
       " float64_data { values: [0, 2] } } } }",
       DataType::FLOAT64,
       2,
       1,
       {1},
       {1, 1}},
      {"prototype { distance_measure: SQUARED_EUCLIDEAN centers { tensor { type { dtype: FLOAT64"
       " shape: [1, 1] } float32_data { values: [0.5] } } } }",
       DataType::FLOAT64,
       1,
       1,
       {1},
       {0.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto node = convert(c.body, entries);
    const ClusteringNode::Impl& impl = impl_of(*node);
    EXPECT_EQ(impl.dtype(), c.dtype);
    EXPECT_EQ(impl.n_clusters(), c.clusters);
    EXPECT_EQ(impl.n_features(), c.features);
    // The empty body converts to a model with no clusters; there is nothing to score, so only its
    // counts and precision are checked.
    if (c.clusters == 0) continue;
    const std::vector<double> got = scores(impl, c.row);
    ASSERT_EQ(got.size(), c.want.size());
    // The tolerance covers the float scores, whose rounding error near sqrt(13) is well under
    // 1e-6.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6) << k;
  }
}

// The three covariance types differ in how the same numbers are used, which a stored field would
// not show. The test therefore computes the posterior by hand for both readings and compares it
// with what the model scores.
TEST(ClusteringConvertTest, MixtureCountsAndCovarianceTypes) {
  // One feature, two components, covariance data {1, 4}: as FULL the 4 is a precision factor,
  // as DIAGONAL or SPHERICAL a variance. Posterior of component 0 at x = 0.5, means {0, 1}.
  auto posterior0 = [](bool factor) {
    double density[2];
    const double data[2] = {1, 4}, mean[2] = {0, 1};
    for (int k = 0; k < 2; ++k) {
      const double d = 0.5 - mean[k];
      // u is the inverse standard deviation. A precision factor already is one; a variance is
      // inverted after adding 1e-9, which keeps a variance of zero from dividing by zero.
      const double u = factor ? data[k] : 1 / std::sqrt(data[k] + 1e-9);
      // The 0.5 in front is the component weight. The factor 1/sqrt(2 pi) is left out because it
      // is the same in both densities and cancels in the ratio.
      density[k] = 0.5 * u * std::exp(-0.5 * d * d * u * u);
    }
    // Read as factors the data give about 0.883 / (0.883 + 0.541) = 0.620, read as variances about
    // 0.883 / (0.883 + 0.485) = 0.646. The gap is far wider than the tolerance, so a mixed-up type
    // cannot pass.
    return density[0] / (density[0] + density[1]);
  };
  // With one feature and two components each covariance type needs exactly two values, so the same
  // tables are valid for all of them.
  const std::string tables =
      "weights { tensor { float32_data { values: [0.5, 0.5] } } }"
      "means { tensor { type { shape: [2] } float32_data { values: [0, 1] } } }"
      "covariances { tensor { float32_data { values: [1, 4] } } }";
  struct Case {
    std::string type;
    bool factor;
  };
  // A missing type and the unknown value 42 are both treated as FULL.
  const std::vector<Case> cases = {{"", true},
                                   {"covariance_type: FULL", true},
                                   {"covariance_type: 42", true},
                                   {"covariance_type: DIAGONAL", false},
                                   {"covariance_type: SPHERICAL", false}};
  const DenseEntryMap entries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto node = convert("gaussian_mixture { " + c.type + " " + tables + " }", entries);
    const ClusteringNode::Impl& impl = impl_of(*node);
    EXPECT_EQ(impl.n_clusters(), 2);  // from the weights: the means have no two-dimensional shape
    EXPECT_EQ(impl.n_features(), 1);
    EXPECT_NEAR(scores(impl, {0.5})[0], posterior0(c.factor), 1e-6);
  }
}

// Covers references that do not resolve, shapes out of range, value lists shorter than the shape
// needs, and a cluster count with no values behind it. The full message is compared each time.
TEST(ClusteringConvertTest, BodiesThatCannotBeScoredAreRefused) {
  const DenseEntryMap entries;
  // Shape and size checks put the name of the tensor straight after the node name, while checks on
  // the number of values put a colon there first, hence two prefixes.
  const std::string prefix = "zyvo: clustering node 'm' ";
  const std::string node = "zyvo: clustering node 'm': ";
  // Two components of two features, without covariances. Used alone it fails as unresolvable; with
  // covariances it needs 2 x 2 x 2 = 8 values for FULL, 2 x 2 = 4 for DIAGONAL and 2 for
  // SPHERICAL, and the cases below each fall one short.
  const std::string mixture_1x2 =
      "means { tensor { type { shape: [2, 2] } float32_data { values: [0, 0, 1, 1] } } }"
      "weights { tensor { float32_data { values: [0.5, 0.5] } } }";
  struct Case {
    std::string body;
    std::string message;
  };
  // 3000000000 does not fit an int by itself, whereas 65536 x 65536 = 4294967296 has valid
  // dimensions and only the product is too large. In the last case one row of scores for
  // 100,000,000 clusters takes four bytes each, 400,000,000 in all.
  const std::vector<Case> cases = {
      {"prototype { centers { tensor_ref { id: 'absent' } } }",
       "graph_loader: TensorValue not resolvable"},
      {"prototype { }", "graph_loader: TensorValue not resolvable"},
      {"gaussian_mixture { " + mixture_1x2 + " }", "graph_loader: TensorValue not resolvable"},
      {"prototype { centers { tensor { type { shape: [-1, 2] } } } }",
       prefix + "centers: shape -1x2 has a dimension out of range"},
      {"prototype { centers { tensor { type { shape: [3000000000, 1] } } } }",
       prefix + "centers: shape 3000000000x1 has a dimension out of range"},
      {"gaussian_mixture { means { tensor { type { shape: [65536, 65536] } } } weights { tensor { "
       "} } covariances { tensor { } } }",
       prefix + "means: shape 65536x65536 holds more than 2147483647 elements"},
      {"prototype { centers { tensor { type { shape: [2, 3] } float32_data { values: [1, 2, 3, 4, "
       "5] } } } }",
       node + "centers hold 5 values, the model needs 6"},
      {"gaussian_mixture { means { tensor { type { shape: [2, 1] } float32_data { values: [0, 1] } "
       "} } weights { tensor { float32_data { values: [1] } } } covariances { tensor { "
       "float32_data { values: [1, 1] } } } }",
       node + "weights hold 1 values, the model needs 2"},
      {"gaussian_mixture { " + mixture_1x2 +
           " covariances { tensor { float32_data { values: [1, 0, 0, 1, 1, 0, 0] } } } }",
       node + "covariances hold 7 values, the model needs 8"},
      {"gaussian_mixture { covariance_type: DIAGONAL " + mixture_1x2 +
           " covariances { tensor { float32_data { values: [1, 1, 1] } } } }",
       node + "covariances hold 3 values, the model needs 4"},
      {"gaussian_mixture { covariance_type: SPHERICAL " + mixture_1x2 +
           " covariances { tensor { float32_data { values: [1] } } } }",
       node + "covariances hold 1 values, the model needs 2"},
      // Clusters that no values carry: the per-row scores would outgrow the file.
      {"prototype { centers { tensor { type { shape: [100000000, 0] } } } }",
       prefix + "scores: shape 1x100000000 needs 400000000 bytes, more than the model file "
                "allows (1048576)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      convert(c.body, entries);
      // Non-fatal, so one body that converts does not hide the results of the cases after it.
      ADD_FAILURE() << "converted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace clustering_conversion_test
}  // namespace zyvo::rt::impl
