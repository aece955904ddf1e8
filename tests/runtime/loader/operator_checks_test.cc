// Operator nodes whose attributes, or whose lists of inputs and outputs, would fail every run that
// reaches them are refused when the model loads by their operator's registered check, each with
// its operator's message after the node's name; the run of such a node fails with the same
// message, and the same node with attributes a real model carries loads and predicts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/graph/value_store.h"
#include "runtime/loader/attribute_conversion.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"
#include "support/tensor_builders.h"
#include "test_messages.h"

namespace operator_checks_test {
namespace {

using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo::rt::testing::string_tensor;
namespace impl = zyvo::rt::impl;

// A model of one input "x" (STRING when `text`, else FLOAT32 of any width), the declared outputs
// and one node named "op" of `domain`/`op` whose inputs, outputs and attributes `body` writes.
std::string one_node_model(bool text, const std::vector<std::string>& outputs,
                           const std::string& domain, const std::string& op,
                           const std::string& body) {
  // `body` is pasted in unescaped and must be valid protobuf text for the node's fields. The
  // declared outputs are the model's, separate from those the node lists in `body`. The result is
  // serialized because Model::load takes bytes.
  std::string model = std::string("inputs { name: \"x\" type { dtype: ") +
                      (text ? "STRING" : "FLOAT32") + " shape: [-1, -1] } }\n";
  // Outputs are declared by name alone, without a type, so the same helper serves operators of any
  // result type.
  for (const std::string& output : outputs) model += "outputs { name: \"" + output + "\" }\n";
  model += "nodes { name: \"op\" domain: \"" + domain + "\" op: \"" + op + "\"\n" + body + "}\n";
  return parse_text<zyvo::ZYVOModel>(model).SerializeAsString();
}

// Two training rows of one feature, matching the single column that request() sends; its values 1
// and 3 lie between the stored 0 and 4.
constexpr const char* kTrainingSet =
    "attributes { name: \"train_features\" tensor { type { dtype: FLOAT32 shape: [2, 1] } "
    "float32_data { values: [0, 4] } } }\n";
// One target for each training row. As class labels they are 0 and 1, so two classes cover them.
constexpr const char* kTrainingTargets =
    "attributes { name: \"train_targets\" tensor { type { dtype: FLOAT32 shape: [2, 1] } "
    "float32_data { values: [0, 1] } } }\n";
// "aab" is a whole cell of the text request and "c" is a word of its other cell, "b c".
constexpr const char* kVocabulary =
    "attributes { name: \"vocabulary\" tensor { type { dtype: STRING shape: [2] } "
    "string_data { values: [\"aab\", \"c\"] } } }\n";
// The second output "p" receives the class probabilities. Cases about n_classes need it: a KNN
// node with "y" alone loads even with n_classes -1, as the last test shows.
constexpr const char* kOneToTwo =
    "inputs { name { value: \"x\" } } outputs { name: \"y\" } outputs { name: \"p\" }\n";
// This and the two literals below are bare expression texts. They are passed to call(), which puts
// the braces of an argument around them.
constexpr const char* kX = "ref { value: \"x\" }";
constexpr const char* kOne = "literal { double_value: 1 }";
constexpr const char* kTwo = "literal { double_value: 2 }";
// The knots run from 0 to 4, so the request's values 1 and 3 fall inside their range.
constexpr const char* kKnots =
    "attributes { name: \"knots\" tensor { type { dtype: FLOAT32 shape: [3, 1] } "
    "float32_data { values: [0, 2, 4] } } }\n";

// A QuantileTransformer's two tables, each of the shape and values given.
std::string quantile_tables(const std::string& q_shape, const std::string& q_values,
                            const std::string& r_shape, const std::string& r_values) {
  // Shapes are passed with their brackets and values without. The helper does not compare the two,
  // so a caller has to keep the number of values equal to the product of the shape.
  return "attributes { name: \"quantiles\" tensor { type { dtype: FLOAT32 shape: " + q_shape +
         " } float32_data { values: [" + q_values + "] } } }\n" +
         "attributes { name: \"references\" tensor { type { dtype: FLOAT32 shape: " + r_shape +
         " } float32_data { values: [" + r_values + "] } } }\n";
}

// The expression text of `function` applied to the arguments' texts.
std::string call(const std::string& function, const std::vector<std::string>& arguments) {
  // The result is itself an expression text, so calls nest: call("exp", {call("abs", {kX})})
  // applies abs to x and exp to that. No argument count is checked here, which lets a case write
  // pow with one argument.
  std::string text = "apply { function: \"" + function + "\"";
  for (const std::string& argument : arguments) text += " arguments { " + argument + " }";
  return text + " }";
}

// An "expr" attribute holding the expression text.
std::string expr_attr(const std::string& expression) {
  // The expression goes in the attribute's expr field. A string attribute of the same name does
  // not count as one: the Derive case with s: "x" is refused as missing its 'expr'.
  return "attributes { name: \"expr\" expr { " + expression + " } }\n";
}

// A "classes" tensor attribute of the element type and data given.
std::string class_list(const std::string& dtype, const std::string& data) {
  // The shape is fixed at two classes, so `data` must name the field matching `dtype` and hold
  // exactly two values.
  return "attributes { name: \"classes\" tensor { type { dtype: " + dtype + " shape: [2] } " +
         data + " } }\n";
}

// One operator fault, as a pair of node bodies that share domain, op and declared outputs. The
// first test loads both bodies; the run test executes `refused` alone and compares it with the
// same `message`.
struct Case {
  const char* name;
  // Picks the element type of the model input "x" and also the matching request, so both must
  // change together.
  bool text;
  // What the model declares and the prediction must contain. The body has to write each of these
  // names as an output of the node.
  std::vector<std::string> outputs;
  const char* domain;
  const char* op;
  std::string loads;    // a body that loads and predicts
  std::string refused;  // the same node with the fault
  // Compared for equality, so it includes the loader's prefix with the node name, "zyvo: node
  // 'op': ", and then the operator's own text.
  std::string message;  // the loader's message for `refused`
};

std::vector<Case> cases() {
  // The wiring of the operators with one input and one output. Used alone as a body, it gives a
  // node without attributes, which is the fault in the cases where a required table is missing.
  const std::string x_to_y = "inputs { name { value: \"x\" } } outputs { name: \"y\" }\n";
  // A complete training set, so a case that adds only n_classes is refused for n_classes and not
  // for a missing tensor.
  const std::string knn = std::string(kTrainingSet) + kTrainingTargets;
  // A FLOAT32 tensor attribute `name` of rows x cols holding `values`.
  const auto matrix = [](const std::string& name, int rows, int cols, const std::string& values) {
    // As with the quantile tables, rows x cols is not compared with the values:
    // matrix("components", 1, 2, "3, 4") is right because 1 x 2 = 2 numbers follow.
    return "attributes { name: \"" + name + "\" tensor { type { dtype: FLOAT32 shape: [" +
           std::to_string(rows) + ", " + std::to_string(cols) + "] } float32_data { values: [" +
           values + "] } } }\n";
  };
  // The training set with the targets `values`.
  const auto targets_of = [](const std::string& values) {
    // The shape stays [2, 1] to match the two training rows, so `values` must be two numbers. This
    // lets a case change the labels while the row count remains valid.
    return std::string(kTrainingSet) +
           "attributes { name: \"train_targets\" tensor { type { dtype: FLOAT32 shape: [2, 1] } "
           "float32_data { values: [" +
           values + "] } } }\n";
  };
  // Some numbers depend on 32-bit reading: n_classes 4294967298 is 2^32 + 2 and reads as 2, and
  // section 4294967295 is 2^32 - 1 and reads as -1. The backreference passes through two
  // unescapings: the C++ literal (a)\\\\1 becomes (a)\\1 in the protobuf text and (a)\1 as the
  // pattern. Without n_classes the KNN message still gives [0, 2). In the quantile case, 3 x 2
  // quantiles count as 6 shared levels, so 3 references cannot fill one column.
  return {
      {"regex replace without a pattern",
       true,
       {"y"},
       "zyvo.text",
       "RegexReplace",
       x_to_y + "attributes { name: \"pattern\" s: \"a+\" }",
       x_to_y + "attributes { name: \"replacement\" s: \"b\" }",
       "zyvo: node 'op': zyvo.text/RegexReplace: pattern is required"},
      {"regex replace with a backreference",
       true,
       {"y"},
       "zyvo.text",
       "RegexReplace",
       x_to_y + "attributes { name: \"pattern\" s: \"(a)b\" }",
       x_to_y + "attributes { name: \"pattern\" s: \"(a)\\\\1\" }",
       "zyvo: node 'op': zyvo.text/RegexReplace: invalid pattern: invalid escape sequence: \\1"},
      // The run reports RE2's text alone; the load names the operator as for RegexReplace.
      {"regex tokenizer with a lookahead",
       true,
       {"y"},
       "zyvo.text",
       "RegexTokenizer",
       x_to_y + "attributes { name: \"pattern\" s: \"a(b)\" }",
       x_to_y + "attributes { name: \"pattern\" s: \"a(?=b)\" }",
       "zyvo: node 'op': zyvo.text/RegexTokenizer: invalid pattern: invalid perl operator: (?="},
      {"count vectorizer without a vocabulary",
       true,
       {"y"},
       "zyvo.text",
       "CountVectorizer",
       x_to_y + kVocabulary,
       x_to_y,
       "zyvo: node 'op': CountVectorizer: missing vocabulary"},
      {"word2vec without embeddings",
       true,
       {"y"},
       "zyvo.text",
       "Word2Vec",
       x_to_y + kVocabulary +
           "attributes { name: \"embeddings\" tensor { type { dtype: FLOAT32 shape: [2, 2] } "
           "float32_data { values: [1, 2, 3, 4] } } }",
       x_to_y + kVocabulary,
       "zyvo: node 'op': Word2Vec: missing vocabulary or embeddings"},
      {"tf-idf without idf",
       false,
       {"y"},
       "zyvo.text",
       "TfIdfTransformer",
       x_to_y + "attributes { name: \"idf\" tensor { type { dtype: FLOAT32 shape: [1] } "
                "float32_data { values: [2] } } }",
       x_to_y,
       "zyvo: node 'op': TfIdfTransformer: missing idf"},
      {"knn imputer without a training set",
       false,
       {"y"},
       "zyvo.feature",
       "KNNImputer",
       x_to_y + kTrainingSet,
       x_to_y + "attributes { name: \"n_neighbors\" i: 1 }",
       "zyvo: node 'op': zyvo.feature/KNNImputer: train_features is required"},
      {"knn without training targets",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + knn,
       kOneToTwo + std::string(kTrainingSet),
       "zyvo: node 'op': zyvo.ml/KNN: train_features and train_targets are required"},
      {"knn probabilities over no class",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + knn + "attributes { name: \"n_classes\" i: 2 }",
       kOneToTwo + knn + "attributes { name: \"n_classes\" i: 0 }",
       "zyvo: node 'op': zyvo.ml/KNN: n_classes is 0, expected at least 1"},
      // attr_i keeps the low 32 bits: 2^32 reads as 0.
      {"knn n_classes wrapping to 0",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + knn + "attributes { name: \"n_classes\" i: 4294967298 }",
       kOneToTwo + knn + "attributes { name: \"n_classes\" i: 4294967296 }",
       "zyvo: node 'op': zyvo.ml/KNN: n_classes is 0, expected at least 1"},
      // A probability column per class, and training labels that no column holds.
      {"knn trained on a label past n_classes",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + knn + "attributes { name: \"n_classes\" i: 5 }",
       kOneToTwo + targets_of("0, 9") + "attributes { name: \"n_classes\" i: 5 }",
       "zyvo: node 'op': zyvo.ml/KNN: train_targets row 1 holds the label 9, outside [0, 5) of "
       "n_classes"},
      // Labels truncate toward zero: -0.5 and 1.9 are 0 and 1, -1 is no class.
      {"knn trained on a negative label",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + targets_of("-0.5, 1.9"),
       kOneToTwo + targets_of("-1, 1"),
       "zyvo: node 'op': zyvo.ml/KNN: train_targets row 0 holds the label -1, outside [0, 2) of "
       "n_classes"},
      {"derive without an expression",
       false,
       {"y"},
       "zyvo.core",
       "Derive",
       x_to_y + "attributes { name: \"expr\" expr { ref { value: \"x\" } } }",
       x_to_y + "attributes { name: \"expr\" s: \"x\" }",
       "zyvo: node 'op': zyvo.core/Derive: missing 'expr' attribute"},
      {"compute without an expression",
       false,
       {"y"},
       "zyvo.functions",
       "Compute",
       x_to_y + "attributes { name: \"expr\" expr { ref { value: \"x\" } } }",
       x_to_y,
       "zyvo: node 'op': zyvo.functions/Compute: missing 'expr' attribute"},
      {"reshape inferring both dimensions",
       false,
       {"y"},
       "zyvo.core",
       "Reshape",
       x_to_y + "attributes { name: \"new_shape\" ints { values: [-1, 1] } }",
       x_to_y + "attributes { name: \"new_shape\" ints { values: [-1, -1] } }",
       "zyvo: node 'op': zyvo.core/Reshape: new_shape may infer only one dimension (-1)"},
      {"reshape inferring beside a zero",
       false,
       {"y"},
       "zyvo.core",
       "Reshape",
       x_to_y + "attributes { name: \"new_shape\" ints { values: [1, -1] } }",
       x_to_y + "attributes { name: \"new_shape\" ints { values: [0, -1] } }",
       "zyvo: node 'op': zyvo.core/Reshape: cannot infer a dimension beside 0"},
      {"reshape to a negative shape",
       false,
       {"y"},
       "zyvo.core",
       "Reshape",
       x_to_y + "attributes { name: \"new_shape\" ints { values: [2, 1] } }",
       x_to_y + "attributes { name: \"new_shape\" ints { values: [2, -3] } }",
       "zyvo: node 'op': zyvo.core/Reshape: new shape [2, -3] is negative"},
      // Sections beyond the outputs are not cut, and not checked.
      {"split into a negative width",
       false,
       {"y"},
       "zyvo.core",
       "Split",
       x_to_y + "attributes { name: \"sections\" ints { values: [1, -1] } }",
       x_to_y + "attributes { name: \"sections\" ints { values: [4294967295] } }",
       "zyvo: node 'op': zyvo.core/Split: section 0 is negative (-1)"},
      {"SAMME vote over too many classes",
       false,
       {"y"},
       "zyvo.core",
       "SAMMEVote",
       x_to_y + "attributes { name: \"n_classes\" i: 1048576 }",
       x_to_y + "attributes { name: \"n_classes\" i: 1048577 }",
       "zyvo: node 'op': zyvo.core/SAMMEVote: n_classes 1048577 exceeds 1048576"},
      // scikit-learn's quantiles_ written as "quantiles" and references_ as "references" fit no
      // column, where the run would pass every value through unchanged.
      {"quantile transformer with scikit-learn's arrays under each other's names",
       false,
       {"y"},
       "zyvo.feature",
       "QuantileTransformer",
       x_to_y + quantile_tables("[3]", "0, 0.5, 1", "[3]", "0, 10, 20"),
       x_to_y + quantile_tables("[3, 2]", "0, 10, 1, 20, 2, 30", "[3]", "0, 0.5, 1"),
       "zyvo: node 'op': zyvo.feature/QuantileTransformer: references (1 x 3) holds 3 values, "
       "fewer than the 6 points of one column: quantiles (3 x 2) holds the 6 levels every column "
       "shares (scikit-learn's references_), references 6 points for each column, column after "
       "column (scikit-learn's quantiles_ transposed)"},
      {"compute applying a function nothing defines",
       false,
       {"y"},
       "zyvo.functions",
       "Compute",
       x_to_y + expr_attr(call("log", {kX})),
       x_to_y + expr_attr(call("ln", {kX})),
       "zyvo: node 'op': unknown expression function 'ln'"},
      // The first failure in evaluation order: the argument's, before the outer name.
      {"derive applying an unknown function inside a known one",
       false,
       {"y"},
       "zyvo.core",
       "Derive",
       x_to_y + expr_attr(call("zyvo.functions.exp", {call("abs", {kX})})),
       x_to_y + expr_attr(call("nope", {call("Abs", {kX})})),
       "zyvo: node 'op': unknown expression function 'Abs'"},
      {"compute applying a built-in to too few arguments",
       false,
       {"y"},
       "zyvo.functions",
       "Compute",
       x_to_y + expr_attr(call("pow", {kX, kTwo})),
       x_to_y + expr_attr(call("pow", {kX})),
       "zyvo: node 'op': function 'pow' expects 2 argument(s), got 1"},
      // A special form with an argument count outside its rule is no special form.
      {"compute applying if to two arguments",
       false,
       {"y"},
       "zyvo.functions",
       "Compute",
       x_to_y + expr_attr(call("if", {kX, kOne, kTwo})),
       x_to_y + expr_attr(call("if", {kX, kOne})),
       "zyvo: node 'op': unknown expression function 'if'"},
      {"knn with an empty training set",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + knn,
       kOneToTwo +
           std::string("attributes { name: \"train_features\" tensor { type { dtype: "
                       "FLOAT32 shape: [0, 1] } } }\n") +
           kTrainingTargets,
       "zyvo: node 'op': zyvo.ml/KNN: empty training set"},
      {"knn with fewer targets than training rows",
       false,
       {"y", "p"},
       "zyvo.ml",
       "KNN",
       kOneToTwo + knn,
       kOneToTwo + std::string(kTrainingSet) +
           "attributes { name: \"train_targets\" tensor { type { dtype: FLOAT32 shape: [1, 1] } "
           "float32_data { values: [0] } } }\n",
       "zyvo: node 'op': zyvo.ml/KNN: train_targets has 1 x 1 elements, model expects 2 rows"},
      {"SAMME vote over a negative class count",
       false,
       {"y"},
       "zyvo.core",
       "SAMMEVote",
       x_to_y + "attributes { name: \"n_classes\" i: 4 }",
       x_to_y + "attributes { name: \"n_classes\" i: -1 }",
       "zyvo: node 'op': zyvo.core/SAMMEVote: n_classes -1 is negative"},
      {"spline transformer of a negative degree",
       false,
       {"y"},
       "zyvo.feature",
       "SplineTransformer",
       x_to_y + kKnots + "attributes { name: \"degree\" i: 1 }",
       x_to_y + kKnots + "attributes { name: \"degree\" i: -1 }",
       "zyvo: node 'op': zyvo.feature/SplineTransformer: degree -1 is below 0"},
      {"label binarizer over a string class list",
       false,
       {"y"},
       "zyvo.feature",
       "LabelBinarizer",
       x_to_y + class_list("FLOAT32", "float32_data { values: [1, 3] }"),
       x_to_y + class_list("STRING", "string_data { values: [\"1\", \"3\"] }"),
       "zyvo: node 'op': zyvo.feature/LabelBinarizer: the class list must be numeric, not a string "
       "tensor"},
      {"multi-label binarizer over a string class list",
       false,
       {"y"},
       "zyvo.feature",
       "MultiLabelBinarizer",
       x_to_y + class_list("FLOAT32", "float32_data { values: [1, 3] }"),
       x_to_y + class_list("STRING", "string_data { values: [\"1\", \"3\"] }"),
       "zyvo: node 'op': zyvo.feature/MultiLabelBinarizer: the class list must be numeric, not a "
       "string tensor"},
      {"FastICA whose components are wider than its whitening's rows",
       false,
       {"y"},
       "zyvo.feature",
       "FastICA",
       x_to_y + matrix("whitening", 1, 1, "2") + matrix("components", 1, 1, "3"),
       x_to_y + matrix("whitening", 1, 1, "2") + matrix("components", 1, 2, "3, 4"),
       "zyvo: node 'op': zyvo.feature/FastICA: components has 2 columns, whitening gives 1"},
      {"kernel PCA whose coefficients cover fewer samples than it was fitted on",
       false,
       {"y"},
       "zyvo.feature",
       "KernelPCA",
       x_to_y + matrix("fit_samples", 2, 1, "0, 4") + matrix("dual_components", 1, 2, "1, 2"),
       x_to_y + matrix("fit_samples", 2, 1, "0, 4") + matrix("dual_components", 1, 1, "1"),
       "zyvo: node 'op': zyvo.feature/KernelPCA: dual_components rows hold 1 values, model "
       "expects 2"},
      {"kernel PCA whose row mean covers fewer samples than it was fitted on",
       false,
       {"y"},
       "zyvo.feature",
       "KernelPCA",
       x_to_y + matrix("fit_samples", 2, 1, "0, 4") + matrix("dual_components", 1, 2, "1, 2") +
           matrix("kernel_center_row_mean", 2, 1, "1, 1"),
       x_to_y + matrix("fit_samples", 2, 1, "0, 4") + matrix("dual_components", 1, 2, "1, 2") +
           matrix("kernel_center_row_mean", 1, 1, "1"),
       "zyvo: node 'op': zyvo.feature/KernelPCA: kernel_center_row_mean has 1 elements, model "
       "expects 2"},
      {"primary and secondary selection of one input",
       false,
       {"y"},
       "zyvo.core",
       "SelectByPrimarySecondaryScore",
       "inputs { name { value: \"x\" } } inputs { name { value: \"x\" } } outputs { name: \"y\" }",
       x_to_y,
       "zyvo: node 'op': zyvo.core/SelectByPrimarySecondaryScore: primary_scores and "
       "secondary_scores are required"},
  };
}

// Shared by the loads of this file: one thread, with the other options left at their defaults.
LoadOptions serial_options() {
  LoadOptions options;
  options.n_threads = 1;
  return options;
}

// Two rows of one column in either type. run_message passes the row count 2 to the operator as a
// literal, so a change of rows here has to be made there too.
TensorMap request(bool text) {
  TensorMap inputs;
  if (text) {
    // The second cell holds two words, so operators that split text see rows of different lengths.
    inputs["x"] = string_tensor(2, 1, {"aab", "b c"});
  } else {
    inputs["x"] = Tensor::from_floats(2, 1, {1.0f, 3.0f});
  }
  return inputs;
}

// The message of the operator's run on `body` over the request's two rows, as the loader would
// prefix it; the run's exception's text when it throws.
std::string run_message(const Case& c, const std::string& body) {
  // The registry is queried directly below, without a Model::load in this function, so the
  // built-in operators have to be registered first whatever test ran before.
  impl::register_builtin_operators();
  // The node carries no domain or op; the operator is looked up from the case instead. Only its
  // inputs, outputs and attributes are used.
  const auto node = parse_text<zyvo::Node>("name: \"op\" " + body);
  // The store below is given this map's address, so it is declared first and outlives the store.
  impl::ConstantMap constants;
  // Conversion happens outside the try block, so an exception here fails the test itself and
  // cannot be mistaken for the operator's message.
  const impl::AttrMap attrs = impl::convert_attributes(node.attributes(), constants, "op");
  // The operator takes names, not protobuf messages. Their order is kept because inputs and
  // outputs go by position: in the KNN bodies "y" comes first and "p" second.
  std::vector<std::string> inputs;
  for (const zyvo::NodeInput& input : node.inputs()) inputs.push_back(input.name().value());
  std::vector<std::string> outputs;
  for (const zyvo::NodeOutput& output : node.outputs()) outputs.push_back(output.name());
  impl::ValueStore store(&constants);
  // The temporary map returned by request() lives until the loop ends, so its tensors can be moved
  // into the store.
  for (auto& [name, value] : request(c.text)) store.values[name] = std::move(value);
  const impl::OperatorEntry* entry = impl::OperatorRegistry::instance().entry(c.domain, c.op);
  // This text equals no expected message, so a misspelled domain or op in a case shows up as a
  // failed comparison instead of a null dereference.
  if (entry == nullptr) return "no operator";
  try {
    const zyvo::rt::Status status = entry->run(store, 2, inputs, outputs, attrs);
    // A status carries the operator's text alone, so the loader's prefix is added here. An
    // exception's text is returned unchanged below and matches a case's message only if it already
    // has the prefix; RegexTokenizer's does not.
    return status.ok() ? "ran" : "zyvo: node 'op': " + status.message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Loading the valid twin of each body matters as much as the refusal: it shows that the fault, and
// not the surrounding model, is what the loader rejects.
TEST(OperatorChecksTest, NodesThatWouldFailEveryRunAreRefusedWhenTheyLoad) {
  for (const Case& c : cases()) {
    // Kept in a named string because load receives a pointer and a length, which must refer to the
    // same live buffer.
    const std::string refused = one_node_model(c.text, c.outputs, c.domain, c.op, c.refused);
    auto failed = Model::load(refused.data(), refused.size(), serial_options());
    // Fatal, since there is no message to compare once the load succeeds; the cases after it are
    // then not run.
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.message(), c.message) << c.name;

    const std::string valid = one_node_model(c.text, c.outputs, c.domain, c.op, c.loads);
    auto loaded = Model::load(valid.data(), valid.size(), serial_options());
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
    // The request has the element type the model was built with. A successful load alone would not
    // show that the valid body also runs.
    auto predicted = loaded.value()->predict(request(c.text), {});
    ASSERT_TRUE(predicted.ok()) << c.name << ": " << predicted.message();
    for (const std::string& output : c.outputs) {
      // Checks that each declared output is present, not its values; this test is about which
      // nodes are accepted.
      EXPECT_EQ(predicted.value().count(output), 1u) << c.name << ": " << output;
    }
  }
}

// `node` (a node entry reading x into y) inside `depth` composites, each nested in the next.
std::string nested_model(const std::string& node, int depth) {
  // Wraps from the inside out: at depth 2 the node sits in c0, and c0 in c1. At depth 0 the loop
  // does not run and the node stays at the top level.
  std::string nodes = node;
  for (int level = 0; level < depth; ++level) {
    // Each composite takes "x" and gives "y" like the node inside it, so the same names connect at
    // each level and the model's output "y" comes from the innermost node.
    nodes = "nodes { name: \"c" + std::to_string(level) +
            "\" inputs { name { value: \"x\" } } outputs { name: \"y\" } composite {\n" + nodes +
            "} }\n";
  }
  return parse_text<zyvo::ZYVOModel>(
             "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, -1] } }\n"
             "outputs { name: \"y\" }\n" +
             nodes)
      .SerializeAsString();
}

// Every node runs on every request, the children of composites at any depth too, so a node naming
// an operator that nothing registers would fail them all: the model is refused naming the node,
// and the operator of that name in its own domain loads, at the same depth.
TEST(OperatorChecksTest, AnOperatorNothingRegistersIsRefusedWhenItLoads) {
  // `depth` is the number of composites around the node. The message is expected to name the inner
  // node 'op' at each depth, not the composite that holds it.
  struct Unknown {
    const char* domain;
    const char* op;
    int depth;  // of the composites around it
    const char* message;
  };
  // Domain and name must both match exactly: Concat exists in zyvo.core, so the same name in
  // zyvo.feature is unknown, and so is "concat" in lower case. With both parts empty, only the
  // separating slash is left in the message.
  const Unknown unknown[] = {
      {"zyvo.feature", "Concat", 0, "zyvo: node 'op': unknown operator: zyvo.feature/Concat"},
      {"zyvo.core", "concat", 0, "zyvo: node 'op': unknown operator: zyvo.core/concat"},
      {"", "", 0, "zyvo: node 'op': unknown operator: /"},
      {"zyvo.feature", "Concat", 1, "zyvo: node 'op': unknown operator: zyvo.feature/Concat"},
      {"zyvo.feature", "Concat", 2, "zyvo: node 'op': unknown operator: zyvo.feature/Concat"},
      {"zyvo.core", "concat", 5, "zyvo: node 'op': unknown operator: zyvo.core/concat"},
  };
  // Both the unknown and the known operator are written by this one lambda, so the two models
  // differ in domain and op and in nothing else.
  const auto node = [](const std::string& domain, const std::string& op) {
    return "nodes { name: \"op\" domain: \"" + domain + "\" op: \"" + op +
           "\" inputs { name { value: \"x\" } } outputs { name: \"y\" } }\n";
  };
  for (const Unknown& c : unknown) {
    const std::string bytes = nested_model(node(c.domain, c.op), c.depth);
    auto failed = Model::load(bytes.data(), bytes.size(), serial_options());
    ASSERT_FALSE(failed.ok()) << c.domain << "/" << c.op << " at depth " << c.depth;
    EXPECT_EQ(failed.message(), c.message) << c.depth;

    // The registered operator at the same depth. If this failed too, the nesting would be at fault
    // and the refusal above would prove nothing about the operator's name.
    const std::string known = nested_model(node("zyvo.core", "Concat"), c.depth);
    auto loaded = Model::load(known.data(), known.size(), serial_options());
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    // Predicting runs the node inside its composites, which a load alone does not do. The numeric
    // request fits the FLOAT32 input that nested_model declares.
    EXPECT_TRUE(loaded.value()->predict(request(false), {}).ok()) << c.depth;
  }
}

// A check and its run's failure are one function: the run of a refused node fails with the load's
// message. RegexTokenizer's run reports RE2's text alone.
TEST(OperatorChecksTest, TheRunOfARefusedNodeFailsWithTheSameMessage) {
  for (const Case& c : cases()) {
    // Goes straight to the operator's run function, past the load that would refuse this body.
    const std::string ran = run_message(c, c.refused);
    // The op is a C string, so it is turned into a std::string to compare the characters and not
    // the pointers.
    if (std::string(c.op) == "RegexTokenizer") {
      // No prefix and no operator name: the text is RE2's own, thrown by the run and returned by
      // run_message as it stands.
      EXPECT_EQ(ran, "invalid perl operator: (?=") << c.name;
    } else {
      EXPECT_EQ(ran, c.message) << c.name;
    }
  }
}

// Faults that no run reaches: a tokenizer without inputs compiles nothing, a regression gives no
// class probabilities, and a vote without inputs counts no class.
TEST(OperatorChecksTest, FaultsThatNoRunReachesStillLoad) {
  // These cases have no message, since each body is expected to load despite an attribute value
  // that would be refused in a node that used it.
  struct Loads {
    const char* name;
    std::vector<std::string> outputs;
    const char* domain;
    const char* op;
    std::string body;
  };
  // The pattern "(" is unbalanced and 2000000 is above the vote's limit of 1048576, yet neither
  // node has an input to work on. Those two cases declare the model's own input "x" as the output,
  // so they ask nothing of the node's "y". For KNN, the regression keeps output "p" with n_classes
  // 0, while the labels case drops "p" and has n_classes -1: either the task or the missing second
  // output is enough to leave n_classes unchecked.
  const std::vector<Loads> loads = {
      {"tokenizer without inputs",
       {"x"},
       "zyvo.text",
       "RegexTokenizer",
       "outputs { name: \"y\" } attributes { name: \"pattern\" s: \"(\" }"},
      {"knn regression",
       {"y"},
       "zyvo.ml",
       "KNN",
       std::string(kOneToTwo) + kTrainingSet + kTrainingTargets +
           "attributes { name: \"task\" s: \"regression\" } attributes { name: \"n_classes\" "
           "i: 0 }"},
      {"knn labels without probabilities",
       {"y"},
       "zyvo.ml",
       "KNN",
       std::string("inputs { name { value: \"x\" } } outputs { name: \"y\" }") + kTrainingSet +
           kTrainingTargets + "attributes { name: \"n_classes\" i: -1 }"},
      {"vote without inputs",
       {"x"},
       "zyvo.core",
       "SAMMEVote",
       "outputs { name: \"y\" } attributes { name: \"n_classes\" i: 2000000 }"},
  };
  for (const Loads& c : loads) {
    // The input is FLOAT32 even for the text tokenizer, which is possible because that node does
    // not read it.
    const std::string bytes = one_node_model(false, c.outputs, c.domain, c.op, c.body);
    auto loaded = Model::load(bytes.data(), bytes.size(), serial_options());
    // Only the load is judged; no prediction is made with these models. The expectation is
    // non-fatal, so one refusal does not hide the cases after it.
    EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.message();
  }
}

}  // namespace
}  // namespace operator_checks_test
