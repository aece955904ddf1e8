// The nearest-neighbour operator through the registry: neighbour modes, weights, labels and
// probabilities, regression, the outlier label, the four metrics against distances computed here
// in double precision, and its refusals. Cases avoid ties at the k-th distance, whose order is
// not fixed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "support/feature_op_cases.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace knn_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Exercises the KNN classifier and regressor from single predictions up to a whole model file. The
// helpers place the training rows, targets and query in a ValueStore, and run_knn executes the
// node with whichever outputs a test names, since asking for the second one turns on the
// probabilities and their label checks. Hand-worked tables cover settings and refusals, while a
// randomised test ranks the training rows with its own distance function and expects the operator
// to choose the same ones. The last two tests serve a stored pipeline and query knn_rows directly,
// without running the operator.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Training {
  int rows;
  int cols;
  std::vector<double> features;
  // Its length is independent of rows, so a case can describe a training set with too few targets.
  std::vector<double> targets;
};

void add_training(ValueStore& store, Attrs& attrs, const Training& t) {
  store.values["train_x"] = matrix_of<float>(t.rows, t.cols, t.features);
  // The row count comes from the targets themselves and not from t.rows, which lets a mismatch
  // reach the operator and be refused there.
  store.values["train_y"] = matrix_of<float>(static_cast<int>(t.targets.size()), 1, t.targets);
  attrs["train_features"] = tensor_attr("train_x");
  attrs["train_targets"] = tensor_attr("train_y");
}

// The number of output names matters: one name asks for predictions only, two also ask for class
// probabilities. Attributes are taken by value, so the caller can alter its own set and run again.
Status run_knn(ValueStore& store, int n, Attrs attrs, std::vector<std::string> outputs) {
  return run_op(store, n, "zyvo.ml", "KNN", {"x"}, std::move(outputs), std::move(attrs));
}

TEST(KNN, NeighboursWeightsLabelsAndProbabilities) {
  const float third = 1.0f / 3.0f;
  // The query 1 with k 3 takes all three rows, so label 1 gets 2/3 of the votes and label 0 gets
  // 1/3.
  const Training line3 = {3, 1, {0, 1, 2}, {1, 1, 0}};
  // 40 rows, each at distance 1 from 0; only the first three are labelled 1. Enough rows that the
  // selection's partitioning reorders equal distances.
  const Training tied40 = [] {
    // With k 3 the rows 0 to 2 must be chosen, which gives label 1 a probability of exactly 1. Any
    // other row among the three would hand label 0 a share and fail the case.
    Training t{40, 1, {}, {}};
    for (int i = 0; i < t.rows; ++i) {
      t.features.push_back(i % 2 == 0 ? 1.0 : -1.0);
      t.targets.push_back(i < 3 ? 1.0 : 0.0);
    }
    return t;
  }();
  const struct {
    const char* label;
    Training train;
    // The attribute's type counts as well as its name: an integer radius of 10 is not taken and
    // 1.0 stays in force, so the row at distance 5 is outside, while a float radius of 10 reaches
    // it.
    Attrs settings;
    bool outlier_tensor;  // "outlier_label" names a tensor holding 2
    int x_cols;
    std::vector<double> x;
    // One value per query row. A k of 10 over four rows becomes 4, and the regression gives (1 + 2
    // + 3 + 4) / 4 = 2.5. With distance weights the rows at distances 1 and 3 weigh 1 and 1/3, so
    // the result is (10 + 20 / 3) / (4 / 3) = 12.5. In radius mode the rows at 0 and 0.5 lie
    // within 1.0 and the one at 3 does not, giving (1 + 2) / 2 = 1.5.
    std::vector<double> predictions;
    // n_classes values per query row, indexed by label. Labels 3 and 1 at equal distance give {0,
    // 0.5, 0, 0.5}, and the prediction takes the lower index, 1. Targets are cut toward zero
    // before they serve as an index: 2.7 counts as class 2 and -0.5 as class 0.
    std::vector<double> probabilities;  // empty: a single output
  } cases[] = {
      {"k clamped to the training rows",
       {4, 1, {0, 1, 2, 3}, {1, 2, 3, 4}},
       {{"n_neighbors", int_attr(10)}, {"task", string_attr("regression")}},
       false,
       1,
       {0},
       {2.5},
       {}},
      {"a tie goes to the smaller label",
       {2, 1, {0, 2}, {3, 1}},
       {{"n_neighbors", int_attr(2)}, {"n_classes", int_attr(4)}},
       false,
       1,
       {1},
       {1},
       {0, 0.5, 0, 0.5}},
      {"a tie at the k-th distance takes the lower training rows",
       tied40,
       {{"n_neighbors", int_attr(3)}},
       false,
       1,
       {0},
       {1},
       {0, 1}},
      {"labels 1, 1, 0",
       line3,
       {{"n_neighbors", int_attr(3)}},
       false,
       1,
       {1},
       {1},
       {third, 2 * third}},
      {"targets truncate toward zero",
       {2, 1, {0, 10}, {2.7, -0.5}},
       {{"n_neighbors", int_attr(1)}, {"n_classes", int_attr(3)}},
       false,
       1,
       {0, 10},
       {2, 0},
       {0, 0, 1, 1, 0, 0}},
      {"distance 0 weighs 1e12",
       {3, 1, {0, 1, 2}, {1, 0, 0}},
       {{"n_neighbors", int_attr(3)}, {"weights", string_attr("distance")}},
       false,
       1,
       {0},
       {1},
       {1.5f / (1e12f + 1.5f), 1e12f * (1.0f / (1e12f + 1.5f))}},
      {"distance-weighted regression",
       {2, 1, {0, 4}, {10, 20}},
       {{"n_neighbors", int_attr(2)},
        {"weights", string_attr("distance")},
        {"task", string_attr("regression")}},
       false,
       1,
       {1},
       {(1.0f * 10 + (1.0f / 3.0f) * 20) / (1.0f + 1.0f / 3.0f)},
       {}},
      {"n_neighbors 0 predicts the outlier label",
       line3,
       {{"n_neighbors", int_attr(0)}},
       false,
       1,
       {1},
       {0},
       {1, 0}},
      {"radius takes every row within it, whatever n_neighbors",
       {3, 1, {0, 0.5, 3}, {1, 2, 9}},
       {{"neighbor_mode", string_attr("radius")},
        {"n_neighbors", int_attr(1)},
        {"task", string_attr("regression")}},
       false,
       1,
       {0},
       {1.5},
       {}},
      {"radius without a neighbour: the outlier label, one-hot",
       {1, 1, {0}, {1}},
       {{"neighbor_mode", string_attr("radius")}, {"n_classes", int_attr(3)}},
       true,
       1,
       {5},
       {2},
       {0, 0, 1}},
      {"radius without a neighbour and no outlier label",
       {1, 1, {0}, {1}},
       {{"neighbor_mode", string_attr("radius")}},
       false,
       1,
       {5},
       {0},
       {1, 0}},
      {"radius regression without a neighbour",
       {1, 1, {0}, {1}},
       {{"neighbor_mode", string_attr("radius")}, {"task", string_attr("regression")}},
       false,
       1,
       {5},
       {0},
       {}},
      {"an integer radius leaves 1.0",
       {1, 1, {0}, {1}},
       {{"neighbor_mode", string_attr("radius")}, {"radius", int_attr(10)}},
       false,
       1,
       {5},
       {0},
       {1, 0}},
      {"a float radius",
       {1, 1, {0}, {1}},
       {{"neighbor_mode", string_attr("radius")}, {"radius", float_attr(10)}},
       false,
       1,
       {5},
       {1},
       {0, 1}},
      {"cosine against a zero row is 1",
       {2, 2, {0, 0, -1, 0}, {0, 1}},
       {{"n_neighbors", int_attr(1)}, {"metric", string_attr("cosine")}},
       false,
       2,
       {1, 0},
       {0},
       {1, 0}},
      {"Cosine is Euclidean",
       {2, 2, {0, 0, 3, 0}, {0, 1}},
       {{"n_neighbors", int_attr(1)}, {"metric", string_attr("Cosine")}},
       false,
       2,
       {2, 0},
       {1},
       {0, 1}},
      {"a wider X uses its first columns",
       {2, 1, {0, 5}, {0, 1}},
       {{"n_neighbors", int_attr(1)}},
       false,
       2,
       {4, -100},
       {1},
       {0, 1}},
  };
  for (const auto& c : cases) {
    // Each case runs with and without the second output, since asking for probabilities must not
    // change the predictions.
    for (bool two_outputs : {false, true}) {
      ValueStore store;
      Attrs attrs = c.settings;
      add_training(store, attrs, c.train);
      if (c.outlier_tensor) {
        store.values["outlier"] = matrix_of<float>(1, 1, {2});
        attrs["outlier_label"] = tensor_attr("outlier");
      }
      const int rows = static_cast<int>(c.x.size()) / c.x_cols;
      store.values["x"] = matrix_of<float>(rows, c.x_cols, c.x);
      std::vector<std::string> outputs = {"pred"};
      if (two_outputs) outputs.push_back("prob");
      const Status s = run_knn(store, rows, attrs, outputs);
      ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
      const Tensor& pred = store.values.at("pred");
      EXPECT_EQ(pred.dtype, DataType::FLOAT32) << c.label;
      EXPECT_EQ(pred.cols, 1) << c.label;
      expect_near_elements(pred, c.predictions, 1e-7, c.label);
      // A regression leaves the second output unwritten even when it is asked for, so the name
      // must then be absent from the store, not present and empty.
      const bool written = two_outputs && !c.probabilities.empty();
      ASSERT_EQ(store.values.count("prob"), written ? 1u : 0u) << c.label;
      if (written) {
        const Tensor& prob = store.values.at("prob");
        EXPECT_EQ(prob.rows, rows) << c.label;
        expect_near_elements(prob, c.probabilities, 1e-7, c.label);
      }
    }
  }
}

// Distances computed here in double precision from the same single-precision values.
double reference_distance(const std::string& metric, const float* q, const float* t, int d) {
  // The norms and the dot product are gathered for each metric but only used by cosine, for which
  // sum stays 0.
  double sum = 0, qq = 0, tt = 0, qt = 0;
  for (int j = 0; j < d; ++j) {
    // Widening before the subtraction keeps float rounding out of the reference.
    const double diff = static_cast<double>(q[j]) - t[j];
    if (metric == "manhattan") sum += std::fabs(diff);
    // The power is fixed at 3 and has to agree with the attribute p of the test below and with the
    // cube root taken at the end.
    if (metric == "minkowski") sum += std::pow(std::fabs(diff), 3.0);
    if (metric == "euclidean") sum += diff * diff;
    qq += double{q[j]} * q[j];
    tt += double{t[j]} * t[j];
    qt += double{q[j]} * t[j];
  }
  // Needs two non-zero vectors, as a zero one would give 0 / 0. The zero-row rule of the operator
  // is therefore checked in the table above and not here.
  if (metric == "cosine") return 1.0 - qt / std::sqrt(qq * tt);
  if (metric == "minkowski") return std::cbrt(sum);
  if (metric == "euclidean") return std::sqrt(sum);
  // Manhattan ends here, as its sum needs no root. A metric name that matches none of the branches
  // would return 0 for each pair.
  return sum;
}

// Each training row's target is its index and n_classes the row count, so a row's probabilities
// show exactly which rows were its neighbours. For radii between consecutive reference distances
// and for k the number of rows within them, the neighbours are the rows the reference puts there.
TEST(KNN, EachMetricAgreesWithIndependentDistances) {
  const int n_train = 24, d = 5, queries = 4;
  // The seed fixes the generator's sequence, but the standard leaves the distribution's algorithm
  // to the library, so the points may differ between platforms. The test derives its expectations
  // from the points it drew and does not rely on particular values.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> t(n_train * d), q(queries * d);
  for (float& v : t) v = dist(rng);
  for (float& v : q) v = dist(rng);
  std::vector<double> targets;
  for (int i = 0; i < n_train; ++i) targets.push_back(i);
  for (const char* metric : {"euclidean", "manhattan", "cosine", "minkowski"}) {
    for (int r = 0; r < queries; ++r) {
      std::vector<std::pair<double, int>> ranked;
      for (int i = 0; i < n_train; ++i) {
        // Pairing the distance with the row index lets the sort carry the index along, so
        // ranked[n].second is the training row, and hence the label, at rank n.
        ranked.push_back({reference_distance(metric, &q[r * d], &t[i * d], d), i});
      }
      std::sort(ranked.begin(), ranked.end());
      // m takes the values 1, 6, 11, 16 and 21. It must stay between 1 and n_train - 1, because
      // the steps below read both ranked[m - 1] and ranked[m].
      for (int m = 1; m < n_train; m += 5) {
        const double gap = ranked[m].first - ranked[m - 1].first;
        // The operator may round differently from the reference, so a narrow gap could swap the
        // two rows on either side of it. The limit grows with the distance: at 4.0 the gap must be
        // at least 4e-4.
        if (gap < 1e-4 * std::max(1.0, ranked[m].first)) continue;  // too close to call
        // Halfway between rank m - 1 and rank m, so exactly the first m rows lie inside, with the
        // same margin on both sides.
        const double radius = 0.5 * (ranked[m].first + ranked[m - 1].first);
        for (bool radius_mode : {false, true}) {
          ValueStore store;
          // n_neighbors is set to m in both modes; in radius mode the radius alone decides. The
          // value of p matters to the minkowski run, where it matches the reference's cube.
          Attrs attrs{{"metric", string_attr(metric)},
                      {"p", float_attr(3.0)},
                      {"n_classes", int_attr(n_train)},
                      {"n_neighbors", int_attr(m)}};
          if (radius_mode) {
            attrs["neighbor_mode"] = string_attr("radius");
            attrs["radius"] = float_attr(radius);
          }
          // Stores the very floats the reference read; only the targets go through double, and
          // small whole numbers survive that exactly.
          store.values["train_x"] = raw_tensor<float>(DataType::FLOAT32, n_train, d, t);
          store.values["train_y"] = matrix_of<float>(n_train, 1, targets);
          attrs["train_features"] = tensor_attr("train_x");
          attrs["train_targets"] = tensor_attr("train_y");
          store.values["x"] =
              raw_tensor<float>(DataType::FLOAT32, 1, d,
                                std::vector<float>(q.begin() + r * d, q.begin() + r * d + d));
          ASSERT_TRUE(run_knn(store, 1, attrs, {"pred", "prob"}).ok());
          const Tensor& prob = store.values.at("prob");
          for (int n = 0; n < n_train; ++n) {
            const bool neighbour = n < m;
            // Labels are row indices, so a positive probability for a label means that this one
            // row was chosen. Checking the rows beyond rank m as well catches a neighbour too
            // many, not just one missing.
            EXPECT_EQ(prob.get(0, ranked[n].second) > 0, neighbour)
                << metric << " query " << r << " m " << m << " rank " << n
                << (radius_mode ? " radius" : " k");
          }
          // The m neighbours carry m different labels with one equal vote each, so the tie rule
          // decides: rows 7, 3 and 12 would predict 3.
          EXPECT_EQ(store.values.at("pred").get(0, 0), [&] {
            int smallest = n_train;  // uniform weights tie: the smallest label among the m
            for (int n = 0; n < m; ++n) smallest = std::min(smallest, ranked[n].second);
            return smallest;
          }()) << metric;
        }
      }
    }
  }
}

TEST(KNN, Refusals) {
  const Training two = {2, 2, {0, 0, 1, 1}, {0, 1}};
  const struct {
    const char* label;
    Training train;
    Attrs settings;
    // Replaces the tensor reference with a plain string of the same name. The tensor is still in
    // the store, so the refusal comes from the attribute's kind.
    bool string_features;  // "train_features" given as a string attribute
    int x_cols;
    const char* message;
  } cases[] = {
      {"train_features as a string",
       two,
       {},
       true,
       2,
       "zyvo.ml/KNN: train_features and train_targets are required"},
      {"a training matrix without rows",
       {0, 2, {}, {}},
       {},
       false,
       2,
       "zyvo.ml/KNN: empty training set"},
      {"X narrower than the training rows",
       two,
       {},
       false,
       1,
       "zyvo.ml/KNN: input has 1 features, model expects 2"},
      {"fewer targets than training rows",
       {2, 2, {0, 0, 1, 1}, {0}},
       {},
       false,
       2,
       "zyvo.ml/KNN: train_targets has 1 x 1 elements, model expects 2 rows"},
      {"n_classes 0 with probabilities",
       two,
       {{"n_classes", int_attr(0)}},
       false,
       2,
       "zyvo.ml/KNN: n_classes is 0, expected at least 1"},
      {"a training label past n_classes with probabilities",
       {2, 1, {0, 2}, {3, 1}},
       {},
       false,
       1,
       "zyvo.ml/KNN: train_targets row 0 holds the label 3, outside [0, 2) of n_classes"},
      {"a NaN training label with probabilities",
       {1, 1, {0}, {kNaN}},
       {},
       false,
       1,
       "zyvo.ml/KNN: train_targets row 0 holds the label nan, outside [0, 2) of n_classes"},
  };
  for (const auto& c : cases) {
    ValueStore store;
    Attrs attrs = c.settings;
    add_training(store, attrs, c.train);
    if (c.string_features) attrs["train_features"] = string_attr("train_x");
    store.values["x"] = matrix_of<float>(1, c.x_cols, std::vector<double>(c.x_cols, 0.5));
    // Both outputs are requested because the checks on n_classes and on label range apply only
    // when probabilities are written.
    const Status s = run_knn(store, 1, attrs, {"pred", "prob"});
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.label;
    EXPECT_EQ(store.values.count("pred"), 0u) << c.label;
  }
  // Without a probability output n_classes is not read.
  ValueStore store;
  // The same value is refused in the table above; here a single output makes the run succeed.
  Attrs attrs{{"n_classes", int_attr(0)}};
  add_training(store, attrs, two);
  store.values["x"] = matrix_of<float>(1, 2, {1, 1});
  EXPECT_TRUE(run_knn(store, 1, attrs, {"pred"}).ok());
  // Missing targets are required too; an unknown training name fails the run.
  attrs.erase("train_targets");
  // The successful run has already left a pred in this store, so the message is compared and not
  // the absence of an output.
  EXPECT_EQ(run_knn(store, 1, attrs, {"pred"}).message(),
            "zyvo.ml/KNN: train_features and train_targets are required");
  // A name that resolves to nothing throws here, whereas leaving out the attribute returns a
  // status. The imputer differs: it reports an unresolved train_features as missing.
  attrs["train_targets"] = tensor_attr("nowhere");
  EXPECT_THROW(run_knn(store, 1, attrs, {"pred"}), std::runtime_error);
}

// Imputer, scaler, projection and classifier chained in a model file: it loads, passes its own
// verification and serves labels and class probabilities.
TEST(KNN, ServesLabelsAndProbabilitiesInAModelFile) {
  auto loaded = Model::load(std::string(ZYVO_FIXTURE_DIR) + "/features/neighbour_pipeline.zyvo",
                            LoadOptions{});
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  TensorMap inputs;
  // [NaN, 0] is filled from [0, 0]: standardised [-1, -1], projected [-2, 0], at distance 0 from
  // the label-1 point (-2, 0).
  inputs["x"] = Tensor::from_floats(2, 2, {std::nanf(""), 0, 4, 4});
  // The second row, [4, 4], has no missing cell, so it passes the imputer as it is and is expected
  // to get label 0.
  auto result = loaded.value()->predict(inputs, {});
  ASSERT_TRUE(result.ok()) << result.message();
  const Tensor& label = result.value().at("label");
  const Tensor& probabilities = result.value().at("probabilities");
  EXPECT_EQ(label.dtype, DataType::FLOAT32);
  expect_elements(label, {1, 0}, "label");
  ASSERT_EQ(probabilities.cols, 2);
  // Column 1 is the probability of label 1 and column 0 that of label 0, so the two checks follow
  // the labels {1, 0}. The tolerance allows for a small share left to other neighbours.
  EXPECT_NEAR(probabilities.get(0, 1), 1.0, 1e-6);
  EXPECT_NEAR(probabilities.get(1, 0), 1.0, 1e-6);
}

// The probabilities follow the rows exactly when a run writes them: a classifier with a second
// output; a regression or a third output leaves the value as it was.
TEST(KnnOp, TheProbabilitiesFollowTheRowsWhenARunWritesThem) {
  // No task attribute means classification, so an empty set is enough for the classifier cases.
  const Attrs classifier;
  const Attrs regression{{"task", string_attr("regression")}};
  NodeReads per_row;
  per_row.inputs = {RowLaw::per_row()};
  // Copies the first description and then changes only its input, from one that follows the rows
  // to one that is read whole, as a constant is.
  NodeReads from_constant = per_row;
  from_constant.inputs = {RowLaw::whole()};
  const struct {
    const char* label;
    const Attrs& attrs;
    // These are references to the locals above, which must outlive the table; the loop copies a
    // description before setting its output count.
    const NodeReads& reads;
    size_t outputs;
    size_t k;
    // No value means that knn_rows makes no statement about output k, because a run would not
    // write it. That differs from RowLaw::unknown(), where the output is written but its relation
    // to the rows is not known.
    std::optional<RowLaw> law;
  } cases[] = {
      {"labels", classifier, per_row, 2, 0, RowLaw::per_row()},
      {"probabilities", classifier, per_row, 2, 1, RowLaw::per_row()},
      {"probabilities of a constant", classifier, from_constant, 2, 1, RowLaw::unknown()},
      {"regression's second output", regression, per_row, 2, 1, std::nullopt},
      {"a third output", classifier, per_row, 3, 2, std::nullopt},
      {"no outputs", classifier, per_row, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    NodeReads reads = c.reads;
    reads.outputs = c.outputs;
    EXPECT_EQ(knn_rows(c.attrs, reads, c.k), c.law) << c.label;
  }
}

}  // namespace
}  // namespace knn_test
}  // namespace zyvo::rt::impl
