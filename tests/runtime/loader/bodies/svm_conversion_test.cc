// Conversion of SVM bodies: defaults, kernel mapping, counts from shapes, the class-count rule,
// precision, and the refusals of unresolvable lists, short lists and oversized scratch.
#include "runtime/loader/bodies/svm_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/test_messages.h"
#include "runtime/models/svm/svm_node.h"

namespace svm_conversion_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::impl::DenseEntryMap;
using zyvo::rt::impl::KernelType;
using zyvo::rt::impl::PostTransform;
using zyvo::rt::impl::SVMImplT;
using zyvo::rt::impl::SVMKind;
using zyvo::rt::impl::SVMNode;

// Wraps the body in a node named 'm' whose second input is a range, which has no name of its own,
// and calls the SVM converter directly. Without a tensors argument the entry map is empty, so a
// tensor_ref cannot resolve. The limits are built from the length of the body alone and stay alive
// until the conversion has returned.
std::unique_ptr<zyvo::rt::impl::GraphNode> convert(const std::string& body,
                                                   const DenseEntryMap& tensors = {}) {
  const zyvo::rt::impl::LoadLimits limits(static_cast<uint64_t>(body.size()));
  return zyvo::rt::impl::convert_svm(
      parse_text<zyvo::Node>("name: 'm' inputs { name { value: 'x' } } inputs { range { } } "
                             "outputs { name: 'y' } svm { " +
                             body + " }"),
      tensors);
}

// Throws std::bad_cast for another node type. The reference points into the node, so it may be
// taken from a temporary only within one full expression, as some checks below do.
const SVMNode& as_svm(const std::unique_ptr<zyvo::rt::impl::GraphNode>& node) {
  return dynamic_cast<const SVMNode&>(*node);
}

// The conversion of `body` fails with `message`, or with a message that starts with it when
// `prefix` is set.
void expect_failure(const std::string& body, const std::string& message, bool prefix = false) {
  try {
    convert(body);
    ADD_FAILURE() << body << " converted";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // substr stops at the end of a shorter text, so a message shorter than the expected prefix
    // compares unequal and does not throw.
    EXPECT_EQ(prefix ? what.substr(0, message.size()) : what, message) << body;
  }
}

TEST(ConvertSvmTest, KernelBodyDefaultsAndKernelMapping) {
  struct Case {
    std::string kernel_type;
    KernelType want;
  };
  // An absent kernel type, the explicit unspecified value and the unknown number 99 fall back to
  // LINEAR.
  const Case cases[] = {{"", KernelType::LINEAR},
                        {"kernel_type: KERNEL_TYPE_UNSPECIFIED", KernelType::LINEAR},
                        {"kernel_type: LINEAR", KernelType::LINEAR},
                        {"kernel_type: POLY", KernelType::POLY},
                        {"kernel_type: RBF", KernelType::RBF},
                        {"kernel_type: SIGMOID", KernelType::SIGMOID},
                        {"kernel_type: 99", KernelType::LINEAR}};
  for (const Case& c : cases) {
    // The counts come from the shapes: support vectors [2, 1] are two vectors of one feature, and
    // the dual's first dimension 1 gives one output.
    const auto node = convert(
        "kernel { " + c.kernel_type +
        " support_vectors { tensor { type { shape: [2, 1] } float32_data { values: [1, 2] } } }"
        " dual_coefficients { tensor { type { shape: [1, 2] } float32_data { values: [1, 1] } } } "
        "}");
    // The cast to the float implementation is a check as well: a model converted in double would
    // throw here.
    const auto& impl = dynamic_cast<const SVMImplT<float>&>(as_svm(node).impl());
    EXPECT_EQ(impl.model().kind, SVMKind::KERNEL);
    EXPECT_EQ(impl.model().kernel, c.want) << c.kernel_type;
    // The body sets none of these three scalars, so these are the values used when a field is
    // absent.
    EXPECT_EQ(impl.model().gamma, 1.0);
    EXPECT_EQ(impl.model().degree, 3);
    EXPECT_EQ(impl.model().coef0, 0.0);
    EXPECT_EQ(impl.model().n_sv, 2);
    EXPECT_EQ(impl.n_features(), 1);
    EXPECT_EQ(impl.n_outputs(), 1);
  }
  // Names follow the node; a range input gives the empty name.
  const auto node = convert("");
  EXPECT_EQ(node->name, "m");
  // The range input keeps its place as an empty string, so the later positions in the list do not
  // shift.
  EXPECT_EQ(node->inputs, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(node->outputs, (std::vector<std::string>{"y"}));
}

TEST(ConvertSvmTest, ScalarsCountsAndTheClassCountRule) {
  const std::string vectors =
      "support_vectors { tensor { type { shape: [3, 1] } float32_data { values: [1, 2, 3] } } }"
      " dual_coefficients { tensor { type { shape: [2, 3] } float32_data "
      "{ values: [1, 1, 1, 1, 1, 1] } } }";
  // The kernel block closes before post_transform, which belongs to the SVM body and not to the
  // kernel. With three n_support entries and a prob_a list, the class count replaces the 2 outputs
  // that the dual shape [2, 3] would give.
  const auto three = convert("kernel { " + vectors +
                             " gamma { string_value: 'x' } degree: 2 coef0 { int_value: 4 } "
                             "n_support: [1, 1, 1] prob_a { tensor { float32_data { values: "
                             "[1] } } } } post_transform: SOFTMAX");
  const auto& impl = dynamic_cast<const SVMImplT<float>&>(as_svm(three).impl());
  // A string where a number is expected becomes NaN; the conversion does not fail and does not
  // fall back to the default of 1.
  EXPECT_TRUE(std::isnan(impl.model().gamma));
  EXPECT_EQ(impl.model().degree, 2);
  // The integer 4 in the file is read as the floating-point value 4.0.
  EXPECT_EQ(impl.model().coef0, 4.0);
  EXPECT_EQ(impl.model().post_transform, PostTransform::SOFTMAX);
  EXPECT_EQ(impl.n_outputs(), 3);  // three classes with Platt data, whatever the dual shape says
  // Without prob_a the dual's first dimension stands; a one-dimensional dual gives 1.
  EXPECT_EQ(as_svm(convert("kernel { " + vectors + " n_support: [1, 1, 1] }")).impl().n_outputs(),
            2);
  // The dual has a single dimension of 1, so it has no separate dimension for outputs.
  const auto flat = convert(
      "kernel { support_vectors { tensor { type { shape: [1, 1] } float32_data { values: [1] } } "
      "} dual_coefficients { tensor { type { shape: [1] } float32_data { values: [1] } } } }");
  EXPECT_EQ(as_svm(flat).impl().n_outputs(), 1);
  // A linear body: [F] gives one output, [K, F] K outputs, another rank no features.
  struct Case {
    std::string coefficients;
    int n_outputs, n_features;
  };
  // In the last row the rank is neither 1 nor 2, so there are no features. One output of zero
  // features needs no values, and the two that are given are surplus, not an error.
  const Case cases[] = {
      {"type { shape: [3] } float32_data { values: [1, 2, 3] }", 1, 3},
      {"type { shape: [2, 2] } float32_data { values: [1, 2, 3, 4] }", 2, 2},
      {"type { shape: [1, 2, 1] } float32_data { values: [1, 2] }", 1, 0},
  };
  for (const Case& c : cases) {
    const auto node = convert("linear { coefficients { tensor { " + c.coefficients + " } } }");
    EXPECT_EQ(as_svm(node).impl().n_outputs(), c.n_outputs) << c.coefficients;
    EXPECT_EQ(as_svm(node).impl().n_features(), c.n_features) << c.coefficients;
  }
}

TEST(ConvertSvmTest, TheDecidingTensorChoosesThePrecision) {
  struct Case {
    std::string body;
    DataType want;
  };
  // For a kernel body the support vectors decide: double vectors with a float dual give FLOAT64,
  // and the reverse gives FLOAT32. For a linear body the coefficients decide, and a FLOAT64 type
  // with raw_data counts like one with float64_data.
  const Case cases[] = {
      {"", DataType::FLOAT32},
      {"linear { coefficients { tensor { type { dtype: FLOAT64 shape: [1] } raw_data: "
       "'\\000\\000\\000\\000\\000\\000\\360?' } } }",
       DataType::FLOAT64},
      {"kernel { support_vectors { tensor { type { shape: [1, 1] } float64_data { values: [1] } "
       "} } dual_coefficients { tensor { float32_data { values: [1] } } } }",
       DataType::FLOAT64},
      {"kernel { support_vectors { tensor { type { shape: [1, 1] } float32_data { values: [1] } "
       "} } dual_coefficients { tensor { float64_data { values: [1] } } } }",
       DataType::FLOAT32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_svm(convert(c.body)).impl().dtype(), c.want) << c.body;
  }
  // No body: a float linear model with no features and one output scoring 0.
  const auto empty = convert("");
  // Refers into the node held by the variable above, which therefore has to stay in scope for the
  // checks that follow.
  const auto& none = dynamic_cast<const SVMImplT<float>&>(as_svm(empty).impl());
  EXPECT_EQ(none.model().kind, SVMKind::LINEAR);
  EXPECT_EQ(none.n_features(), 0);
  EXPECT_EQ(none.n_outputs(), 1);
}

TEST(ConvertSvmTest, UnresolvableRequiredListsFailAndOptionalOnesStayEmpty) {
  const std::string unresolvable = "graph_loader: TensorValue not resolvable";
  // An absent list and a reference to an unknown id give the same message.
  expect_failure("linear { }", unresolvable);
  expect_failure("linear { coefficients { tensor_ref { id: 'nowhere' } } }", unresolvable);
  // A kernel body needs both lists: here the dual coefficients are missing, next the support
  // vectors. This one also takes the double path, because its vectors are FLOAT64.
  expect_failure(
      "kernel { support_vectors { tensor { type { dtype: FLOAT64 shape: [1, 1] } float64_data { "
      "values: [1] } } } }",
      unresolvable);
  expect_failure("kernel { dual_coefficients { tensor { float32_data { values: [1] } } } }",
                 unresolvable);
  DenseEntryMap tensors;
  zyvo::Tensor w = parse_text<zyvo::Tensor>("type { shape: [2] } float32_data { values: [1, 2] }");
  // The map holds a pointer to the tensor and not a copy, so the tensor must outlive the
  // conversion.
  tensors["w"] = &w;
  // The coefficients resolve through the map, while the intercept names an unknown id. The
  // intercept is optional, so the load succeeds and the list stays empty.
  const auto node = convert(
      "linear { coefficients { tensor_ref { id: 'w' } } intercept { tensor_ref { id: 'gone' } } }",
      tensors);
  const auto& impl = dynamic_cast<const SVMImplT<float>&>(as_svm(node).impl());
  EXPECT_EQ(impl.model().coefficients, (std::vector<float>{1, 2}));
  EXPECT_TRUE(impl.model().intercept.empty());
}

TEST(ConvertSvmTest, ShortListsNegativeShapesAndHugeScratchAreRefused) {
  // Shape [2, 3] means 2 outputs of 3 features, so 6 values are needed and 1 is there.
  expect_failure(
      "linear { coefficients { tensor { type { shape: [2, 3] } float32_data { values: [1] } } } }",
      "zyvo: svm node 'm': coefficients has 1 values, the model needs 6 (outputs x features 2 x "
      "3)");
  // The sign is checked before the list length; otherwise the product -2 x 1 would be negative and
  // one value would look like enough.
  expect_failure(
      "linear { coefficients { tensor { type { shape: [-2, 1] } float32_data { values: [1] } } } "
      "}",
      "zyvo: svm node 'm': has a negative count (features 1, support vectors 0, outputs -2)");
  // A shape entry is a 32-bit count: 2^32 + 1 reads as 1.
  const auto cut = convert(
      "linear { coefficients { tensor { type { shape: [4294967297] } float32_data { values: [5] "
      "} } } }");
  // 4294967297 cut to 32 bits is 1, so the single value 5 is a complete list for one feature.
  EXPECT_EQ(as_svm(cut).impl().n_features(), 1);
  // Counts that no list backs would make every call allocate them: refused at load.
  expect_failure(
      "linear { coefficients { tensor { type { shape: [2000000000, 0] } float32_data { } } } }",
      "zyvo: svm node 'm' scores: shape 1x2000000000 needs 8000000000 bytes, more than the model "
      "file allows",
      true);
  // Every list length is satisfied: 2000000000 vectors of 0 features need no values, and neither
  // does a dual with 0 outputs. Only the scratch row of one float per support vector, 2000000000 x
  // 4 bytes, gives the size away. The prefix form leaves the rest of the message open.
  expect_failure(
      "kernel { support_vectors { tensor { type { shape: [2000000000, 0] } float32_data { } } } "
      "dual_coefficients { tensor { type { shape: [0, 1] } float32_data { } } } }",
      "zyvo: svm node 'm' kernel row: shape 1x2000000000 needs 8000000000 bytes, more than the "
      "model file allows",
      true);
}

TEST(ConvertSvmTest, ThePairMatrixOfManyClassesIsAdmittedAtLoad) {
  // 1,000 empty classes cost a few bytes each in the file but a 1000 x 1000 matrix of doubles
  // per call: refused. 100 classes fit.
  auto body = [](int k) {
    std::string zeros;
    for (int c = 0; c < k; ++c) zeros += c == 0 ? "0" : ", 0";
    // The n_support entries set the number of classes, and the prob_a list makes them count as
    // outputs. The support vectors and the dual are empty, so the class-pair matrix is the only
    // thing that grows with k.
    return "kernel { support_vectors { tensor { float32_data { } } } dual_coefficients { tensor "
           "{ float32_data { } } } n_support: [" +
           zeros + "] prob_a { tensor { float32_data { values: [1] } } } }";
  };
  // 100 x 100 doubles take 80,000 bytes, which the limits admit.
  EXPECT_EQ(as_svm(convert(body(100))).impl().n_outputs(), 100);
  try {
    convert(body(1000));
    ADD_FAILURE() << "1000 classes converted";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text. The size is 1000 x 1000 x 8 bytes.
    EXPECT_EQ(std::string(e.what()).rfind("zyvo: svm node 'm' class-pair matrix: shape 1000x1000 "
                                          "needs 8000000 bytes",
                                          0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace svm_conversion_test
