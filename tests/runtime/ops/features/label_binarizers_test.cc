// LabelBinarizer and MultiLabelBinarizer through the registry in a one-node graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ops/op_graph.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace label_binarizers_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using namespace ::zyvo::rt::impl::testing;

// Covers the two operators that turn labels into indicator columns, one column per class. Most
// tests start from fill_store, which supplies named inputs and class lists, and then run a single
// node whose class list comes from a second input or from the classes attribute. LabelBinarizer
// reads one label per row from column 0, while MultiLabelBinarizer marks each class found anywhere
// in a row. The other tests cover copying without classes, a wide class list held as a constant or
// as a value of the run, and the refusal of strings.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct Case {
  const char* label;
  const char* op;
  std::vector<std::string> inputs;
  Attrs attrs;
  // The number of classes, or 1 when there is no class list. An empty list gives 0 columns and so
  // no expected values, yet the output still has a row per input row.
  int cols;
  std::vector<double> expected;
};

// Builds a new store on each call, so an output left by one case cannot satisfy the next.
ValueStore fill_store() {
  ValueStore store;
  // Sits on both sides of the 0.5 threshold, which belongs to the positive side: 0.49 gives 0 and
  // 0.5 gives 1. NaN compares false and gives the negative label.
  store.values["half"] = Tensor::from_floats(3, 1, {0.49f, 0.5f, kNaNf});
  // Labels in column 0 only; the other columns would match class 3 if they were read.
  store.values["labels"] = Tensor::from_floats(3, 3, {7, 3, 3, 5, 3, 3, 3, 3, 3});
  // The first row repeats the label 1, which must still yield a single 1 in its column. In the
  // second row neither 4 nor NaN matches a class.
  store.values["rows"] = Tensor::from_floats(2, 3, {3, 1, 1, 4, kNaNf, 4});
  store.values["c37"] = Tensor::from_floats(1, 2, {3, 7});
  // An INT64 column, unlike the float row c37: a class list may lie in either direction and need
  // not share the labels' type.
  store.values["c123"] = raw_tensor<int64_t>(DataType::INT64, 3, 1, {1, 2, 3});
  // For the label 3 both columns would match; only the first is set, so the row reads (1, 0).
  store.values["c33"] = Tensor::from_floats(1, 2, {3, 3});
  store.values["none"] = Tensor::from_floats(0, 1, {});
  return store;
}

TEST(LabelBinarizers, IndicatorColumnsPerClass) {
  const Case cases[] = {
      {"no classes: threshold at 0.5", "LabelBinarizer", {"half"}, {}, 1, {0, 1, 0}},
      {"no classes with neg -1 and pos 2",
       "LabelBinarizer",
       {"half"},
       {{"neg_label", int_attr(-1)}, {"pos_label", int_attr(2)}},
       1,
       {-1, 2, -1}},
      {"classes [3, 7] on column 0",
       "LabelBinarizer",
       {"labels"},
       {{"classes", tensor_attr("c37")}},
       2,
       {0, 1, 0, 0, 1, 0}},
      {"neg_label -1, pos_label 2.9 acts as 2",
       "LabelBinarizer",
       {"labels"},
       {{"classes", tensor_attr("c37")},
        {"neg_label", int_attr(-1)},
        {"pos_label", float_attr(2.9)}},
       2,
       {-1, 2, -1, -1, 2, -1}},
      {"class list as the second input beats the attribute",
       "LabelBinarizer",
       {"labels", "c123"},
       {{"classes", tensor_attr("c37")}},
       3,
       {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"absent second input: the attribute serves",
       "LabelBinarizer",
       {"labels", "missing"},
       {{"classes", tensor_attr("c37")}},
       2,
       {0, 1, 0, 0, 1, 0}},
      {"a repeated class only sets its first column",
       "LabelBinarizer",
       {"labels"},
       {{"classes", tensor_attr("c33")}},
       2,
       {0, 0, 0, 0, 1, 0}},
      {"K = 0", "LabelBinarizer", {"labels"}, {{"classes", tensor_attr("none")}}, 0, {}},
      {"(3, 1, 1) gives (1, 0, 1); (4, NaN, 4) nothing",
       "MultiLabelBinarizer",
       {"rows"},
       {{"classes", tensor_attr("c123")}},
       3,
       {1, 0, 1, 0, 0, 0}},
      {"multi: class list as the second input",
       "MultiLabelBinarizer",
       {"rows", "c37"},
       {},
       2,
       {1, 0, 0, 0}},
      {"multi: K = 0", "MultiLabelBinarizer", {"rows"}, {{"classes", tensor_attr("none")}}, 0, {}},
  };
  for (const Case& c : cases) {
    ValueStore store = fill_store();
    const int n = store.get(c.inputs[0]).rows;
    // Two outputs are named although the operators write one; the second must stay out of the
    // store.
    const Status s = run_op(store, n, "zyvo.feature", c.op, c.inputs, {"out", "unused"}, c.attrs);
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.message();
    const Tensor& out = store.get("out");
    EXPECT_EQ(out.dtype, DataType::FLOAT32) << c.label;
    EXPECT_EQ(out.rows, n) << c.label;
    EXPECT_EQ(out.cols, c.cols) << c.label;
    expect_elements(out, c.expected, c.label);
    EXPECT_FALSE(store.has("unused")) << c.label;
  }
}

TEST(LabelBinarizers, MultiWithoutClassesCopiesItsInput) {
  ValueStore store = fill_store();
  store.values["ints"] = raw_tensor<int64_t>(DataType::INT64, 2, 1, {4, 5});
  store.values["words"] = string_tensor(1, 2, {"x", "y"});
  ASSERT_TRUE(run_op(store, 2, "zyvo.feature", "MultiLabelBinarizer", {"ints"}, {"out"}).ok());
  EXPECT_EQ(store.get("out").dtype, DataType::INT64);
  expect_elements(store.get("out"), {4, 5}, "INT64 copy");
  // Without a class list nothing is compared, so even strings are copied through. The same words
  // are refused in the last test once a class list is given.
  ASSERT_TRUE(run_op(store, 1, "zyvo.feature", "MultiLabelBinarizer", {"words"}, {"text"}).ok());
  EXPECT_EQ(store.get("text").str_data(), store.get("words").str_data());
}

TEST(LabelBinarizers, AClassListOfTheModelOrOfTheRunGivesAColumnPerClass) {
  // 2,000 rows against 2,000 classes, from a constant or from a value of the run: what the
  // output takes is the prediction's working memory, bounded where tensors are allocated.
  ConstantMap constants;
  constants["wide"] = std::make_shared<const Tensor>(Tensor(1, 2000, 1.0f));
  for (const bool constant : {true, false}) {
    for (const bool as_input : {true, false}) {
      // The store keeps a pointer to the constants, which therefore have to be declared outside
      // the loop and outlive it.
      ValueStore store(&constants);
      store.values["tall"] = Tensor(2000, 1, 1.0f);
      if (!constant) store.values["wide"] = Tensor(1, 2000, 1.0f);
      const Attrs attrs = {{"classes", tensor_attr("wide")}};
      // The attribute is set in all four runs; when the list is also the second input, that input
      // takes precedence.
      const std::vector<std::string> inputs =
          as_input ? std::vector<std::string>{"tall", "wide"} : std::vector<std::string>{"tall"};
      const Status s =
          run_op(store, 2000, "zyvo.feature", "LabelBinarizer", inputs, {"out"}, attrs);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(store.get("out").cols, 2000);
      // All 2,000 classes are the value 1 and so is each label, so by the rule for repeated
      // classes only column 0 is set. Checking the last row shows that the output was filled to
      // its end.
      EXPECT_EQ(store.get("out").get(1999, 0), 1.0);
      EXPECT_EQ(store.get("out").get(1999, 1), 0.0);
    }
  }
}

TEST(LabelBinarizers, RefuseStringClassesAndLabels) {
  struct Bad {
    const char* op;
    std::vector<std::string> inputs;
    Attrs attrs;
    int n;
    // Doubles as the label of the case in failure output, as each expected text is different.
    std::string message;
  } cases[] = {
      {"LabelBinarizer",
       {"words"},
       {},
       1,
       "zyvo.feature/LabelBinarizer: input 'words' must be numeric, not a string tensor"},
      {"MultiLabelBinarizer",
       {"words"},
       {{"classes", tensor_attr("c37")}},
       1,
       "zyvo.feature/MultiLabelBinarizer: input 'words' must be numeric, not a string tensor"},
      {"LabelBinarizer",
       {"half"},
       {{"classes", tensor_attr("words")}},
       3,
       "zyvo.feature/LabelBinarizer: the class list must be numeric, not a string tensor"},
  };
  for (const Bad& c : cases) {
    ValueStore store = fill_store();
    store.values["words"] = string_tensor(1, 2, {"x", "y"});
    // The first two cases fail on the labels and the third on the class list, where the labels
    // themselves are numeric.
    const Status s = run_op(store, c.n, "zyvo.feature", c.op, c.inputs, {"out"}, c.attrs);
    EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, c.message)) << c.message;
    EXPECT_FALSE(store.has("out")) << c.message;
  }
}

}  // namespace
}  // namespace label_binarizers_test
}  // namespace zyvo::rt::impl
