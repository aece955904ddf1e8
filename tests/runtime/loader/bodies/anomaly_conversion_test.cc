// Conversion of anomaly_detection bodies: output kinds, offset precedence, isolation-tree padding
// and width, kernel and metric defaults, the identity precision, and the load-time refusals of
// empty bodies, cycles, short arrays and sizes no data backs.
#include "runtime/loader/bodies/anomaly_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/anomaly/anomaly_node.h"

namespace anomaly_conversion_test {
namespace {

using zyvo::rt::impl::AnomalyAlgorithm;
using zyvo::rt::impl::AnomalyDetectionNode;
using zyvo::rt::impl::AnomalyKernel;
using zyvo::rt::impl::AnomalyOutput;

// The limits object is not passed on, but it has a name so that it lives until the return
// expression has been evaluated; an unnamed temporary would be gone before the conversion ran. Its
// size is the length of the node text, which ties what a case may spend to what that case carries.
// The empty second argument leaves every tensor_ref unresolved, which the 'absent' precision case
// below relies on.
std::unique_ptr<zyvo::rt::impl::GraphNode> convert(const std::string& node_text) {
  const zyvo::rt::impl::LoadLimits limits(static_cast<uint64_t>(node_text.size()));
  return zyvo::rt::impl::convert_anomaly_detection(parse_text<zyvo::Node>(node_text), {});
}

// The cast to a reference throws std::bad_cast when the node is of another type, so a wrong
// conversion fails the test instead of reading through null. The result points into the node:
// where the node is a temporary, as in impl_of(convert(...)).offset, the field has to be read in
// that same expression.
const AnomalyDetectionNode::Impl& impl_of(const std::unique_ptr<zyvo::rt::impl::GraphNode>& node) {
  return dynamic_cast<const AnomalyDetectionNode&>(*node).impl();
}

// A body under a node named 'm' with one named input and the given outputs.
std::string node_with(const std::string& outputs, const std::string& body) {
  // A second input with an empty range and no name follows 'x'. The first test expects it to stay
  // in the node's inputs as an empty string, giving {"x", ""}.
  return "name: 'm' inputs { name { value: 'x' } } inputs { range { } } " + outputs +
         " anomaly_detection { " + body + " }";
}

// Two coefficients in a one-dimensional tensor are body enough to convert, so the output tests can
// use this where only the names and roles of the outputs matter.
constexpr const char* kLinearBody =
    "linear_one_class_svm { coefficients { tensor { type { shape: [2] }"
    " float32_data { values: [1, 2] } } } }";

// Passes only if the conversion throws and the whole message matches, numbers included.
// ADD_FAILURE does not end the function, so a case that converts is reported and the caller's loop
// goes on. An exception that does not derive from std::runtime_error leaves this function and
// GoogleTest fails the whole test.
void expect_failure(const std::string& node_text, const std::string& message) {
  try {
    convert(node_text);
    ADD_FAILURE() << node_text << " converted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message) << node_text;
  }
}

// A PREDICTION role gives LABEL whatever the name is. Without a role the name is searched,
// case-sensitively, for "prediction" before "decision", so 'decision_prediction' becomes LABEL and
// 'Prediction' stays RAW_SCORE. A node with no outputs still gets one RAW_SCORE kind.
TEST(AnomalyConversionTest, OutputKindsFollowRoleThenNameAndNamesAreWired) {
  struct Case {
    std::string outputs;
    std::vector<AnomalyOutput> kinds;
  };
  const Case cases[] = {
      {"outputs { name: 'my_decision_fn' }", {AnomalyOutput::DECISION}},
      {"outputs { name: 'the_prediction_x' }", {AnomalyOutput::LABEL}},
      {"outputs { name: 'decision_prediction' }", {AnomalyOutput::LABEL}},
      {"outputs { name: 'Prediction' }", {AnomalyOutput::RAW_SCORE}},
      {"outputs { name: 'score' role: PREDICTION }", {AnomalyOutput::LABEL}},
      {"outputs { name: 'score' }", {AnomalyOutput::RAW_SCORE}},
      {"", {AnomalyOutput::RAW_SCORE}},
      {"outputs { name: 's' } outputs { name: 'decision' } outputs { name: 'prediction' }",
       {AnomalyOutput::RAW_SCORE, AnomalyOutput::DECISION, AnomalyOutput::LABEL}},
  };
  // Kinds are compared as a whole vector, so their number and order count too: entry i describes
  // output i. Inputs and name are checked on each pass because the outputs under test must not
  // disturb them.
  for (const Case& c : cases) {
    const auto node = convert(node_with(c.outputs, kLinearBody));
    EXPECT_EQ(impl_of(node).outputs, c.kinds) << c.outputs;
    EXPECT_EQ(node->inputs, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(node->name, "m");
  }
  // Two outputs with neutral names check the order of the names themselves, which the kinds could
  // not show since both are RAW_SCORE.
  const auto node = convert(node_with("outputs { name: 'a' } outputs { name: 'b' }", kLinearBody));
  EXPECT_EQ(node->outputs, (std::vector<std::string>{"a", "b"}));
}

// The detector's own offset wins, then the threshold of the body, then 0. Being present is what
// counts, not being numeric: an offset holding a string yields NaN instead of falling back to the
// threshold or to 0. A boolean true counts as 1.0 and an integer 2 as 2.0.
TEST(AnomalyConversionTest, OffsetIsTheDetectorsOwnThenTheThresholdThenZero) {
  struct Case {
    std::string body;
    double offset;  // NaN: expected NaN
  };
  // The brace of isolation_forest is left open on purpose; each case closes it, either at once or
  // after adding an offset.
  const std::string forest = "isolation_forest { max_samples: 4 ";
  const Case cases[] = {
      {"threshold { double_value: 0.3 } " + forest + "offset { double_value: -0.5 } }", -0.5},
      {"threshold { double_value: 0.3 } " + forest + "}", 0.3},
      {forest + "}", 0.0},
      {forest + "offset { string_value: 'x' } }", NAN},
      {"threshold { string_value: 'x' } " + forest + "}", NAN},
      {"threshold { bool_value: true } " + forest + "}", 1.0},
      {"threshold { int_value: 2 } elliptic_envelope { }", 2.0},
      {"threshold { double_value: 0.5 } local_outlier_factor { offset { float_value: 1.5 } }", 1.5},
      {"threshold { double_value: 0.5 } one_class_svm { }", 0.5},
  };
  for (const Case& c : cases) {
    // The value is copied out here because the converted node is a temporary that dies at the end
    // of this statement.
    const double got = impl_of(convert(node_with("", c.body))).offset;
    // NaN compares unequal to itself, so EXPECT_EQ could never pass for those cases. The other
    // expectations are exact, with no tolerance.
    if (std::isnan(c.offset)) {
      EXPECT_TRUE(std::isnan(got)) << c.body;
    } else {
      EXPECT_EQ(got, c.offset) << c.body;
    }
  }
}

// Each per-node list is brought to num_nodes entries: short lists are filled with a default for
// their kind and long ones are cut. The first tree has three nodes but mostly one-entry lists,
// plus five leaf values, so one tree shows both directions.
TEST(AnomalyConversionTest, IsolationTreesArePaddedOrCutToTheirNodeCount) {
  const auto node = convert(
      node_with("",
                "isolation_forest { max_samples: 8 trees { num_nodes: 3 node_kind: [LEAF]"
                " split_feature: [3] children_index: [1, 2, 7, 9] children_offset: [0]"
                " children_count: [2] split_threshold { tensor { float32_data { values: [0.5] } } }"
                " leaf_value { tensor { float32_data { values: [1, 2, 3, 4, 5] } } } }"
                " trees { num_nodes: 1 split_feature: [0] } }"));
  const auto& impl = impl_of(node);
  EXPECT_EQ(impl.algorithm, AnomalyAlgorithm::ISOLATION_FOREST);
  EXPECT_EQ(impl.max_samples, 8);
  // Stops the test on a wrong tree count, since indexing trees[0] after that would be undefined.
  ASSERT_EQ(impl.trees.size(), 2u);
  const auto& tree = impl.trees[0];
  // The one stored LEAF marks node 0. Nodes without a stored kind come out as 0, that is, not as
  // leaves.
  EXPECT_EQ(tree.is_leaf, (std::vector<uint8_t>{1, 0, 0}));
  // Missing split features become -1 and not 0, because 0 is a real column. A node filled in this
  // way therefore adds nothing to the width computed below.
  EXPECT_EQ(tree.split_feature, (std::vector<int>{3, -1, -1}));
  EXPECT_EQ(tree.children_offset, (std::vector<int>{0, -1, -1}));
  // A missing count of 0 goes with a missing offset of -1: such a node has no children, so its
  // offset selects nothing.
  EXPECT_EQ(tree.children_count, (std::vector<int>{2, 0, 0}));
  // This list is indexed through offset and count and has no entry per node, so it keeps its
  // stored length. Node 0 with offset 0 and count 2 reaches entries 1 and 2; the 7 and 9 lie
  // outside the three nodes but no node's range covers them, and the tree is accepted.
  EXPECT_EQ(tree.children, (std::vector<int>{1, 2, 7, 9}));
  // The threshold list is padded with 0.0, while the five leaf values below lose 4 and 5 to the
  // node count of three.
  EXPECT_EQ(tree.threshold, (std::vector<double>{0.5, 0.0, 0.0}));
  EXPECT_EQ(tree.leaf_value, (std::vector<double>{1, 2, 3}));
  // Split features 0 and 3: four columns.
  EXPECT_EQ(impl.n_features, 4);
  // With no trees there is no split feature to take a width from, and the width is 0.
  EXPECT_EQ(impl_of(convert(node_with("", "isolation_forest { }"))).n_features, 0);
  // A tree of no nodes is legal and adds nothing.
  EXPECT_TRUE(
      impl_of(convert(node_with("", "isolation_forest { trees { } }"))).trees[0].is_leaf.empty());
}

// Three shapes of kernel body: no parameters set, all of them set, and support vectors whose shape
// gives no row count.
TEST(AnomalyConversionTest, KernelOneClassSvmDefaultsAndShape) {
  // Shape [4, 2] reads as four support vectors of two features, so eight values are needed, and
  // one dual coefficient for each vector makes four. Kernel type, gamma, degree, coef0 and
  // intercept are left out to expose their defaults.
  const auto unset = convert(
      node_with("",
                "one_class_svm { kernel_svm { support_vectors { tensor { type { shape: [4, 2] }"
                " float32_data { values: [1, 2, 3, 4, 5, 6, 7, 8] } } }"
                " dual_coefficients { tensor { float32_data { values: [1, 1, 1, 1] } } } } }"));
  const auto& impl = impl_of(unset);
  EXPECT_EQ(impl.kernel, AnomalyKernel::RBF);
  EXPECT_EQ(impl.gamma, 1.0);
  EXPECT_EQ(impl.degree, 3);
  EXPECT_EQ(impl.coef0, 0.0);
  EXPECT_EQ(impl.intercept, 0.0);
  EXPECT_EQ(impl.n_support, 4);
  EXPECT_EQ(impl.n_features, 2);

  struct Case {
    std::string kernel_type;
    AnomalyKernel kernel;
  };
  // None of these bodies has support vectors, so no array length check gets in the way of the
  // parameters.
  const Case kernels[] = {{"LINEAR", AnomalyKernel::LINEAR},
                          {"POLY", AnomalyKernel::POLY},
                          {"RBF", AnomalyKernel::RBF},
                          {"SIGMOID", AnomalyKernel::SIGMOID}};
  for (const Case& c : kernels) {
    const auto node = convert(
        node_with("", "one_class_svm { kernel_svm { kernel_type: " + c.kernel_type +
                          " gamma { double_value: 0.25 } degree: 2 coef0 { double_value: 1 }"
                          " intercept { tensor { float32_data { values: [-3, 9] } } } } }"));
    EXPECT_EQ(impl_of(node).kernel, c.kernel) << c.kernel_type;
    EXPECT_EQ(impl_of(node).gamma, 0.25);
    EXPECT_EQ(impl_of(node).degree, 2);
    EXPECT_EQ(impl_of(node).coef0, 1.0);
    // The intercept tensor holds -3 and 9, and only its first value is used.
    EXPECT_EQ(impl_of(node).intercept, -3.0);
  }
  // A one-dimensional support-vector tensor declares no support vectors.
  const auto flat = convert(
      node_with("",
                "one_class_svm { kernel_svm { support_vectors { tensor { type { shape: [4] }"
                " float32_data { values: [1, 2, 3, 4] } } } } }"));
  // With zero vectors, zero dual coefficients are needed. That is why this body converts without
  // any, while the refusal test below turns down a [1, 2] tensor that lacks them.
  EXPECT_EQ(impl_of(flat).n_support, 0);
  EXPECT_EQ(impl_of(flat).n_features, 0);
}

// The metric decides whether metric_params matter: 'cityblock' fixes p at 1 and 'euclidean' at 2,
// even with a stored p of 3. For 'minkowski' and for an empty metric, p is read from the leading
// number of the text, so ' 1.5xyz' gives 1.5. Text without a number, a value that overflows as
// 1e999 does, or a missing key gives 2, while a literal 'inf' is kept as infinity.
TEST(AnomalyConversionTest, LocalOutlierFactorMetricAndP) {
  struct Case {
    std::string metric_and_params;
    double p;
  };
  const Case cases[] = {
      {"metric: 'cityblock' metric_params { key: 'p' value: '3' }", 1.0},
      {"metric: 'minkowski' metric_params { key: 'p' value: '3' }", 3.0},
      {"metric: 'minkowski' metric_params { key: 'p' value: ' 1.5xyz' }", 1.5},
      {"metric: 'minkowski' metric_params { key: 'p' value: 'abc' }", 2.0},
      {"metric: 'minkowski' metric_params { key: 'p' value: '1e999' }", 2.0},
      {"metric: 'minkowski' metric_params { key: 'q' value: '3' }", 2.0},
      {"metric: 'euclidean' metric_params { key: 'p' value: '3' }", 2.0},
      {"metric: '' metric_params { key: 'p' value: 'inf' }", INFINITY},
  };
  // Three samples of one feature give the count and width checked for every metric, and they are
  // also few enough to lie below the largest neighbour count tried later.
  const std::string reference =
      "reference_samples { tensor { type { shape: [3, 1] } float32_data { values: [0, 1, 3] } } } ";
  for (const Case& c : cases) {
    const auto node =
        convert(node_with("", "local_outlier_factor { " + reference + c.metric_and_params + " }"));
    EXPECT_EQ(impl_of(node).p, c.p) << c.metric_and_params;
    EXPECT_EQ(impl_of(node).n_samples, 3);
    EXPECT_EQ(impl_of(node).n_features, 1);
  }
  struct Neighbours {
    int stored, used;
  };
  // Zero and negative neighbour counts are raised to 1. A count of 7 is stored as it is although
  // there are only three samples, so code reading n_neighbors cannot take it to be at most
  // n_samples.
  for (const Neighbours& n : {Neighbours{0, 1}, Neighbours{-4, 1}, Neighbours{7, 7}}) {
    const auto node = convert(node_with("", "local_outlier_factor { " + reference +
                                                "n_neighbors: " + std::to_string(n.stored) + " }"));
    EXPECT_EQ(impl_of(node).n_neighbors, n.used) << n.stored;
  }
}

// Three location values set the width to 3, so only a precision of 3 x 3 = 9 values matches. Lists
// of 4 or 6 values and a reference that does not resolve are no errors here: they leave the stored
// matrix empty, just as a missing precision does.
TEST(AnomalyConversionTest, EllipticEnvelopeTakesAMatchingPrecisionElseTheIdentity) {
  const std::string location = "location { tensor { float32_data { values: [1, 2, 3] } } } ";
  const std::vector<double> identity;  // the node forms the identity without a stored matrix
  struct Case {
    std::string precision;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"", identity},
      {"precision { tensor { float32_data { values: [1, 2, 3, 4] } } }", identity},
      {"precision { tensor { float32_data { values: [1, 2, 3, 4, 5, 6] } } }", identity},
      {"precision { tensor_ref { id: 'absent' } }", identity},
      {"precision { tensor { float32_data { values: [9, 8, 7, 6, 5, 4, 3, 2, 1] } } }",
       {9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    const auto node =
        convert(node_with("", "elliptic_envelope { " + location + c.precision + " }"));
    EXPECT_EQ(impl_of(node).precision, c.expected) << c.precision;
    EXPECT_EQ(impl_of(node).n_features, 3);
    EXPECT_EQ(impl_of(node).location, (std::vector<double>{1, 2, 3}));
  }
}

// Every message starts with the node name, and those about a tree also give its index, so each
// case pins which check fired and with what numbers.
TEST(AnomalyConversionTest, RefusesWhatScoringCouldNotWalkSafely) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The needed lengths come from the shapes: [2, 2] needs 4 values and [3, 2] needs 6. In the
  // cyclic tree node 0 reads children entries 0 and 1, both 1, and node 1 reads entries 2 and 3,
  // both 0, so a walk would never end. Feature 2147483647 would need a width one larger, which an
  // int cannot hold. The two million nodes are refused because no per-node list comes near that
  // length.
  const Case cases[] = {
      {"", "zyvo: node 'm': the anomaly_detection body names no detector"},
      {"threshold { double_value: 1 }",
       "zyvo: node 'm': the anomaly_detection body names no detector"},
      {"isolation_forest { trees { num_nodes: -1 } }",
       "zyvo: node 'm': isolation tree 0 has num_nodes -1"},
      {"isolation_forest { trees { num_nodes: 2000000 } }",
       "zyvo: node 'm': isolation tree 0 has num_nodes 2000000 but its longest per-node list has "
       "only 0 entries"},
      // Node 1 sends rows back to node 0.
      {"isolation_forest { trees { num_nodes: 2 children_index: [1, 1, 0, 0]"
       " children_offset: [0, 2] children_count: [2, 2] } }",
       "zyvo: node 'm': isolation tree 0 links node 0 back into its own path"},
      {"isolation_forest { trees { num_nodes: 1 split_feature: [2147483647] } }",
       "zyvo: node 'm': isolation forest splits on feature 2147483647, beyond the widest input"},
      {"one_class_svm { kernel_svm { support_vectors { tensor { type { shape: [2, 2] }"
       " float32_data { values: [1, 2, 3] } } } } }",
       "zyvo: node 'm': one-class SVM support_vectors holds 3 values, 4 needed"},
      {"one_class_svm { kernel_svm { support_vectors { tensor { type { shape: [1, 2] }"
       " float32_data { values: [1, 2] } } } } }",
       "zyvo: node 'm': one-class SVM dual_coefficients holds 0 values, 1 needed"},
      {"one_class_svm { kernel_svm { support_vectors { tensor { type { shape: [-1, 2] } } } } }",
       "zyvo: node 'm': one-class SVM support vector count is negative (-1)"},
      {"local_outlier_factor { reference_samples { tensor { type { shape: [3, 2] }"
       " float32_data { values: [1, 2, 3] } } } }",
       "zyvo: node 'm': local outlier factor reference_samples holds 3 values, 6 needed"},
  };
  for (const Case& c : cases) expect_failure(node_with("", c.body), c.message);
}

// A shape can promise far more work or memory than the text behind it. The first case has no
// values at all; the second carries all of its values and is refused for the search alone.
TEST(AnomalyConversionTest, SizesNoDataBacksAreChargedToTheLoad) {
  struct Case {
    std::string body;
    std::string prefix;
  };
  // 600,000 raw bytes are 150,000 four-byte values, so the length matches the shape. The expected
  // step count is 2 x 150,000 x 149,999 = 44,999,700,000 for the pairs plus 800 for each row,
  // 120,000,000, together 45,119,700,000. The prefix stops after "600", within the byte count, so
  // it does not depend on the exact length of the text around the data.
  const Case cases[] = {
      // [N, 0]: no stored value, yet N density entries and an N x N search.
      {"local_outlier_factor { reference_samples { tensor { type { shape: [100000000, 0] } } } }",
       "zyvo: node 'm': local outlier factor tables"},
      // Every pair of 150,000 samples that the file carries: 2 steps a pair and a sort of 20
      // neighbours a row, more than a file under 1 MiB may buy.
      {"local_outlier_factor { n_neighbors: 20 reference_samples { tensor { type { shape: "
       "[150000, 1] } raw_data: '" +
           std::string(600000, 'a') + "' } } }",
       "zyvo: node 'm': local outlier factor tables: needs 45119700000 steps of precomputation, "
       "more than the 30000000000 this load may do (30000000000 steps a MiB of what the model's "
       "nodes read, 600"},
  };
  for (const Case& c : cases) {
    try {
      convert(node_with("", c.body));
      ADD_FAILURE() << c.prefix << " converted";
    } catch (const std::runtime_error& e) {
      // Only the start of the message is compared. If the message is shorter than the prefix,
      // substr returns what there is and the comparison fails without throwing.
      EXPECT_EQ(std::string(e.what()).substr(0, c.prefix.size()), c.prefix);
    }
  }
}

// The counterpart of the test above: large counts pass when they cost little.
TEST(AnomalyConversionTest, WhatNeedsNoStorageOrSearchIsNotCharged) {
  // 60,000 location values: the identity precision they imply is never stored.
  const auto envelope = convert(node_with(
      "",
      "elliptic_envelope { location { tensor { type { dtype: FLOAT32 shape: [60000] } raw_data: '" +
          std::string(240000, 'a') + "' } } }"));
  // 240,000 bytes are 60,000 four-byte values. A stored identity of that width would take 3.6
  // billion entries, so the empty precision is what lets this body load.
  EXPECT_EQ(impl_of(envelope).n_features, 60000);
  EXPECT_TRUE(impl_of(envelope).precision.empty());
  // 60,000 samples of no features: every distance is 0, so the tables are filled, not searched.
  const auto lof = convert(node_with(
      "", "local_outlier_factor { reference_samples { tensor { type { shape: [60000, 0] } } } }"));
  // Both tables still hold one entry for each sample, even though the samples have no columns.
  EXPECT_EQ(impl_of(lof).lrd.size(), 60000u);
  EXPECT_EQ(impl_of(lof).k_distance.size(), 60000u);
}

}  // namespace
}  // namespace anomaly_conversion_test
