/*
 * Checks the cleaning of model inputs, first for single values and then for whole tensors. The
 * first test feeds one float at a time through a feature's domain and its missing, invalid and
 * outlier policies. The later ones run a node over a value store, where each feature takes one
 * column of a source tensor and stores it under its own name, or where batch mode stores a single
 * matrix for the features together. Features run in order against the same store, so an earlier
 * result can replace the source of a later one. Sources that are too short or too narrow end in a
 * thrown error whose text is compared in full.
 */
#include "runtime/nodes/model_schema_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "support/tensor_builders.h"

namespace model_schema_node_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::string_tensor;

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::impl::apply_schema;
using zyvo::rt::impl::DomainInterval;
using zyvo::rt::impl::DomainKind;
using zyvo::rt::impl::ModelSchemaNode;
using zyvo::rt::impl::SchemaFeature;
using zyvo::rt::impl::ValueStore;
namespace schema = zyvo::rt::impl;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Leaves the missing and invalid policies at their defaults; with_policies can set them
// afterwards.
SchemaFeature continuous(std::vector<DomainInterval> intervals, uint8_t outlier_policy) {
  SchemaFeature f;
  f.domain.kind = DomainKind::CONTINUOUS;
  f.domain.intervals = std::move(intervals);
  f.outlier_policy = outlier_policy;
  return f;
}

// An empty valid set does not reject everything: with only {0} listed as invalid, 5 passes
// unchanged and 0 becomes NaN.
SchemaFeature discrete(std::vector<float> valid, std::vector<float> invalid,
                       std::vector<float> missing) {
  SchemaFeature f;
  f.domain.kind = DomainKind::DISCRETE;
  f.domain.valid_values.insert(valid.begin(), valid.end());
  f.domain.invalid_values.insert(invalid.begin(), invalid.end());
  f.domain.missing_values.insert(missing.begin(), missing.end());
  return f;
}

// Carries policies alone, without a domain. It serves as a feature in its own right or as the
// second argument of with_policies.
SchemaFeature policies(uint8_t missing, float missing_value, uint8_t invalid, float invalid_value) {
  SchemaFeature f;
  f.missing_policy = missing;
  f.missing_replacement = missing_value;
  f.invalid_policy = invalid;
  f.invalid_replacement = invalid_value;
  return f;
}

// Copies just the four missing and invalid fields, so the domain and the outlier policy of f
// survive.
SchemaFeature with_policies(SchemaFeature f, const SchemaFeature& p) {
  f.missing_policy = p.missing_policy;
  f.missing_replacement = p.missing_replacement;
  f.invalid_policy = p.invalid_policy;
  f.invalid_replacement = p.invalid_replacement;
  return f;
}

// Same float, NaN equal to NaN, -0 distinct from 0.
bool same_float(float a, float b) {
  // NaN is settled before the byte comparison, because two NaNs may differ in their bits. The
  // bytes are compared rather than the values because -0.0f == 0.0f holds.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// A true flag on an interval excludes its bound, so open_1_1 contains no value at all.
TEST(ApplySchemaTest, CleansByPoliciesAndDomain) {
  const DomainInterval closed_0_10{0, 10, false, false};
  const DomainInterval open_0_10{0, 10, true, true};
  const DomainInterval closed_0_1{0, 1, false, false};
  const DomainInterval closed_3_4{3, 4, false, false};
  const DomainInterval open_1_1{1, 1, true, true};
  const SchemaFeature as_invalid_value =
      policies(schema::MISSING_AS_INVALID, 0, schema::INVALID_AS_VALUE, -1);
  struct Case {
    std::string what;
    SchemaFeature feature;
    float x;
    float expected;
  };
  // Worked cases: with [0, 1] and [3, 4], the value 2 is 1 away from both and goes to the earlier
  // bound 1, while 2.5 is 0.5 from 3 and 1.5 from 1, so it becomes 3. An open bound cannot be
  // returned itself, so 0 in (0, 10) moves to the next float above it. A value turned into missing
  // by the invalid or outlier policy ends as NaN, and the missing replacement is not applied to
  // it.
  const Case cases[] = {
      // Missing values, by the missing policy.
      {"propagate", SchemaFeature{}, kNaN, kNaN},
      {"as value", policies(schema::MISSING_AS_VALUE, 3, 0, 0), kNaN, 3},
      {"as invalid, invalid as value", as_invalid_value, kNaN, -1},
      {"as invalid, invalid as is",
       policies(schema::MISSING_AS_INVALID, 0, schema::INVALID_AS_IS, 0), kNaN, kNaN},
      {"infinity is not missing", policies(schema::MISSING_AS_VALUE, 3, 0, 0), kInf, kInf},
      // Discrete domains.
      {"valid member", discrete({1, 2}, {}, {-999}), 1, 1},
      {"not a valid member", discrete({1, 2}, {}, {-999}), 3, kNaN},
      {"missing member",
       with_policies(discrete({1, 2}, {}, {-999}), policies(schema::MISSING_AS_VALUE, 7, 0, 0)),
       -999, 7},
      {"invalid member, invalid as value",
       with_policies(discrete({1, 2}, {}, {-999}), as_invalid_value), 3, -1},
      {"only invalid values: member", discrete({}, {0}, {}), 0, kNaN},
      {"only invalid values: other", discrete({}, {0}, {}), 5, 5},
      {"invalid set wins over valid set", discrete({4}, {4}, {}), 4, kNaN},
      {"invalid as missing ignores the missing replacement",
       with_policies(discrete({1}, {}, {}),
                     policies(schema::MISSING_AS_VALUE, 9, schema::INVALID_AS_MISSING, 0)),
       2, kNaN},
      // Continuous domains.
      {"[0, 10] extreme above", continuous({closed_0_10}, schema::OUTLIER_AS_EXTREME), 12, 10},
      {"[0, 10] extreme below", continuous({closed_0_10}, schema::OUTLIER_AS_EXTREME), -3, 0},
      {"[0, 10] inside", continuous({closed_0_10}, schema::OUTLIER_AS_EXTREME), 5, 5},
      {"(0, 10) extreme at 0", continuous({open_0_10}, schema::OUTLIER_AS_EXTREME), 0,
       std::nextafter(0.0f, 1.0f)},
      {"(0, 10) extreme at 10", continuous({open_0_10}, schema::OUTLIER_AS_EXTREME), 10,
       std::nextafter(10.0f, 0.0f)},
      {"tie goes to the earlier interval",
       continuous({closed_0_1, closed_3_4}, schema::OUTLIER_AS_EXTREME), 2, 1},
      {"nearest interval", continuous({closed_0_1, closed_3_4}, schema::OUTLIER_AS_EXTREME), 2.5f,
       3},
      {"(1, 1) offers its midpoint", continuous({open_1_1}, schema::OUTLIER_AS_EXTREME), 5, 1},
      {"+inf has no finite distance", continuous({closed_0_10}, schema::OUTLIER_AS_EXTREME), kInf,
       kNaN},
      {"outlier as missing is NaN, not the replacement",
       with_policies(continuous({closed_0_10}, schema::OUTLIER_AS_MISSING),
                     policies(schema::MISSING_AS_VALUE, 3, 0, 0)),
       12, kNaN},
      {"outlier as is", continuous({closed_0_10}, schema::OUTLIER_AS_IS), 12, 12},
      {"no intervals accept everything", continuous({}, schema::OUTLIER_AS_MISSING), -1e30f,
       -1e30f},
      {"NaN margin excludes nothing on its side",
       continuous({{kNaN, 10, false, false}}, schema::OUTLIER_AS_MISSING), -1e30f, -1e30f},
      {"no domain", SchemaFeature{}, -0.0f, -0.0f},
  };
  for (const Case& c : cases) {
    const float got = apply_schema(c.feature, c.x);
    EXPECT_TRUE(same_float(got, c.expected))
        << c.what << ": got " << got << ", expected " << c.expected;
  }
}

// Replaces NaN by -1, which makes cleaned cells easy to tell from copied ones. The index is the
// column read from the source.
SchemaFeature feature(std::string name, std::string source, int index) {
  SchemaFeature f;
  f.name = std::move(name);
  f.source = std::move(source);
  f.index = index;
  f.missing_policy = schema::MISSING_AS_VALUE;
  f.missing_replacement = -1;
  return f;
}

// Batch mode needs at least one feature, since the batch name is taken from the first one's
// source: features on x write to x__batch__. The name is read from the node because the argument
// has already been moved from.
std::shared_ptr<const ModelSchemaNode> node_of(std::vector<SchemaFeature> features,
                                               bool batch = false) {
  auto node = std::make_shared<ModelSchemaNode>();
  node->features = std::move(features);
  node->batch_mode = batch;
  if (batch) node->batch_name = node->features.front().source + "__batch__";
  return node;
}

// Returns the text of a thrown runtime_error. The returned status is dropped, so "(ran)" says only
// that nothing of that type was thrown.
std::string run_error(const std::shared_ptr<const ModelSchemaNode>& node, ValueStore& store,
                      int n) {
  try {
    static_cast<void>(node->execute(store, n));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(ran)";
}

TEST(ModelSchemaNodeTest, BatchModeStoresOneMatrixAndNoFeatureValues) {
  const auto node =
      node_of({feature("a", "x", 0), feature("b", "x", 1), feature("c", "x", 2)}, true);
  ValueStore store;
  // Two rows of three columns, row by row. The NaN cells at (0, 1) and (1, 2) belong to features b
  // and c and become -1 in the matrix.
  store.values["x"] = Tensor::from_floats(2, 3, {1, kNaN, 3, 4, 5, kNaN});
  ASSERT_TRUE(node->execute(store, 2).ok());
  const Tensor& out = store.values.at("x__batch__");
  EXPECT_EQ(out.dtype, DataType::FLOAT32);
  EXPECT_EQ(out.rows, 2);
  EXPECT_EQ(out.cols, 3);
  EXPECT_EQ(elements_of<float>(out), (std::vector<float>{1, -1, 3, 4, 5, -1}));
  // Batch mode must not also store the columns one by one.
  EXPECT_EQ(store.values.count("a") + store.values.count("b") + store.values.count("c"), 0u);
}

TEST(ModelSchemaNodeTest, PerFeatureColumnsTextCopiesAndShapes) {
  // Text is copied under a new name and left alone under its own; numbers are cleaned per column.
  const auto node = node_of(
      {feature("second", "x", 1), feature("label", "words", 0), feature("words", "words", 0)});
  ValueStore store;
  store.values["x"] = Tensor::from_floats(3, 2, {1, kNaN, 3, 4, 5, 6});
  store.values["words"] = string_tensor(3, 1, {"p", "q", "r"});
  ASSERT_TRUE(node->execute(store, 3).ok());
  // Column 1 of x is NaN, 4, 6, so the missing first cell becomes -1.
  EXPECT_EQ(elements_of<float>(store.values.at("second")), (std::vector<float>{-1, 4, 6}));
  EXPECT_EQ(store.values.at("second").cols, 1);
  EXPECT_EQ(store.values.at("label").dtype, DataType::STRING);
  EXPECT_EQ(store.values.at("label").str_data(), (std::vector<std::string>{"p", "q", "r"}));
  // The four are x, words, second and label; the feature named like its source adds no entry.
  EXPECT_EQ(store.values.size(), 4u);

  // Batch mode over text copies per feature, and hands the nodes rewired to the batch value the
  // source text.
  const auto text_batch = node_of({feature("t", "words", 0)}, true);
  // Runs on the same store as above, with words still unchanged from the first run.
  ASSERT_TRUE(text_batch->execute(store, 3).ok());
  EXPECT_EQ(store.values.at("t").str_data(), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(store.values.at("words__batch__").str_data(),
            (std::vector<std::string>{"p", "q", "r"}));
}

TEST(ModelSchemaNodeTest, OneRowIsInlineAndNoRowsHaveNoBuffer) {
  struct Case {
    int n;
    bool batch;
    std::string output;
    TensorLayout layout;
    int cols;
  };
  // Two features of one row give a 1 x 1 result each, which is held inline. With no rows the
  // result is dense and keeps its column count: one per feature alone, two in batch mode.
  const Case cases[] = {
      {1, false, "a", TensorLayout::SCALAR, 1},
      {0, false, "a", TensorLayout::DENSE, 1},
      {0, true, "x__batch__", TensorLayout::DENSE, 2},
  };
  for (const Case& c : cases) {
    const auto node = node_of({feature("a", "x", 0), feature("b", "x", 1)}, c.batch);
    ValueStore store;
    // The cell count is computed as size_t and is 0 for no rows, so the source is then an empty
    // two-column tensor.
    store.values["x"] =
        Tensor::from_floats(c.n, 2, std::vector<float>(static_cast<size_t>(c.n) * 2, 7));
    ASSERT_TRUE(node->execute(store, c.n).ok());
    const Tensor& out = store.values.at(c.output);
    EXPECT_EQ(out.layout, c.layout) << c.n;
    EXPECT_EQ(out.rows, c.n);
    EXPECT_EQ(out.cols, c.cols);
    if (c.n == 0) {
      EXPECT_EQ(out.store.data, nullptr);
    }
  }
}

TEST(ModelSchemaNodeTest, OtherElementTypesAreConvertedFirst) {
  // The doubles are handed over as raw bytes. Both 2.5 and -4 are exact as floats, so the
  // converted values can be compared for equality.
  std::vector<unsigned char> bytes(2 * sizeof(double));
  const double values[] = {2.5, -4};
  std::memcpy(bytes.data(), values, bytes.size());
  ValueStore store;
  store.values["x"] = Tensor::from_raw(DataType::FLOAT64, 2, 1, bytes);
  // Row offsets 0, 1, 1 put the single stored 9 in row 0 at column 1 and leave row 1 empty.
  // Reading column 1 therefore gives 9 and the fill value 0.
  store.values["s"] = Tensor::sparse_csr_f32(2, 2, {9}, {1}, {0, 1, 1}, 0);
  const auto node = node_of({feature("a", "x", 0), feature("b", "s", 1)});
  ASSERT_TRUE(node->execute(store, 2).ok());
  EXPECT_EQ(elements_of<float>(store.values.at("a")), (std::vector<float>{2.5, -4}));
  EXPECT_EQ(elements_of<float>(store.values.at("b")), (std::vector<float>{9, 0}));
}

// A feature needs n rows and a column within 0 to cols - 1 of its source. The message names the
// feature that failed, its source and the shape found.
TEST(ModelSchemaNodeTest, ShortOrNarrowSourcesFailTheRun) {
  struct Case {
    std::string what;
    std::shared_ptr<const ModelSchemaNode> node;
    int n;
    std::string error;
  };
  const Case cases[] = {
      {"too few rows", node_of({feature("a", "x", 0)}), 3,
       "zyvo: feature 'a': source 'x' has 2 rows, needs 3"},
      {"column beyond the source", node_of({feature("a", "x", 2)}), 2,
       "zyvo: feature 'a': source 'x' has 2 columns, needs column 2"},
      {"negative column", node_of({feature("a", "x", -1)}), 2,
       "zyvo: feature 'a': source 'x' has 2 columns, needs column -1"},
      // The first feature replaces x by its one-column result; the second then reads column 1.
      {"source replaced by an earlier feature",
       node_of({feature("x", "x", 0), feature("b", "x", 1)}), 2,
       "zyvo: feature 'b': source 'x' has 1 columns, needs column 1"},
      {"batch mode, too few rows", node_of({feature("a", "x", 0), feature("b", "x", 1)}, true), 3,
       "zyvo: feature 'a': source 'x' has 2 rows, needs 3"},
      {"missing source", node_of({feature("a", "nothing", 0)}), 2,
       "zyvo: graph value 'nothing' not found"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since a run can overwrite x before it fails, as the replaced
    // source does.
    ValueStore store;
    store.values["x"] = Tensor::from_floats(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(run_error(c.node, store, c.n), c.error) << c.what;
  }
  // Here x has one column, so feature a is satisfied and b is the one reported, even though both
  // go into the same matrix.
  ValueStore narrow;
  narrow.values["x"] = Tensor::from_floats(2, 1, {1, 2});
  EXPECT_EQ(run_error(node_of({feature("a", "x", 0), feature("b", "x", 1)}, true), narrow, 2),
            "zyvo: feature 'b': source 'x' has 1 columns, needs column 1");
}

TEST(ModelSchemaNodeTest, NoFeaturesWritesNothing) {
  ValueStore store;
  // Four rows are asked of an empty store, which succeeds because no feature looks up a source.
  EXPECT_TRUE(node_of({})->execute(store, 4).ok());
  EXPECT_TRUE(store.values.empty());
}

}  // namespace
}  // namespace model_schema_node_test
