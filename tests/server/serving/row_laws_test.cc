// Row laws that never guess: for every registered operator and every way a graph can feed it (the
// request's rows, constants of one and of several rows, parameters taken from the request,
// constants only, nothing, inside composites, between Identity, Split, Reshape and Concat), a
// request's answer alone on one thread equals, bit for bit and in shape, its answer split over
// pools of 3 and 4 workers and its answer merged by the batcher with requests of other sizes and
// values. The graphs a real model file may hold and that once gave a request another's rows are
// kept as regression cases of their own.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"
#include "support/answer_ways.h"
#include "support/model_body_samples.h"
#include "support/operator_samples.h"

namespace zyvo_server {
namespace row_laws_test {
namespace {

using namespace answer_ways;
using zyvo::rt::OutputRows;
using zyvo::rt::testing::attr_tensor;
using zyvo::rt::testing::operator_attributes;
using zyvo::rt::testing::operator_reads_text;

// ---- The operator cases ---------------------------------------------------------------------

struct OperatorCase {
  std::string name;
  std::string nodes;  // node entries
};

// The text of one node named `name` reading `inputs` and writing its first output as `output`.
using NodeMaker = std::function<std::string(
    const std::string& name, const std::vector<std::string>& inputs, const std::string& output)>;

// What a case reads: the request's rows `x` and constants of 2 and of 8 rows alike.
struct Feeds {
  std::string x;
  std::string few;
  std::string many;
};

// The graphs that feed the node `make` gives: each ends in the declared output "y". Parameters
// from the request apply only to operators that take them as inputs.
std::vector<OperatorCase> cases_feeding(const NodeMaker& make, const Feeds& feeds,
                                        bool with_parameters) {
  auto single = [&](const std::vector<std::string>& inputs) {
    return nodes_entry(make("op", inputs, "y"));
  };
  const std::string& x = feeds.x;
  const std::string inner = single({x});
  std::vector<OperatorCase> cases = {
      {"(a) the request's rows", single({x})},
      {"(a) the request's rows twice", single({x, x})},
      {"(b) with a constant of one cell", single({x, "c11"})},
      {"(b) with a constant of one row", single({x, "c12"})},
      {"(c) with a constant of 2 rows", single({x, feeds.few})},
      {"(c) with a constant of 8 rows", single({x, feeds.many})},
      {"(e) a constant of 2 rows alone", single({feeds.few})},
      {"(e) a constant of 8 rows alone", single({feeds.many})},
      {"(e) a constant of one cell alone", single({"c11"})},
      {"(f) no inputs", single({})},
      {"(g) inside a composite", nodes_entry(composite_text("outer", {x}, {"y"}, inner))},
      {"(g) inside a nested composite",
       nodes_entry(composite_text(
           "outer", {x}, {"y"}, "nodes {\n" + composite_text("inner", {x}, {"y"}, inner) + "}\n"))},
      {"(g) between Identity, Split, Reshape and Concat",
       nodes_entry(node_text("copy", "zyvo.core", "Identity", {x}, {"xi"}, "")) +
           nodes_entry(make("op", {"xi"}, "yo")) +
           nodes_entry(node_text("part", "zyvo.core", "Split", {"yo"}, {"ys"}, "")) +
           nodes_entry(node_text("flat", "zyvo.core", "Reshape", {"ys"}, {"yr"},
                                 "attributes { name: \"new_shape\" ints { values: [-1] } }\n")) +
           nodes_entry(node_text("join", "zyvo.core", "Concat", {"yr", "r3"}, {"y"}, ""))},
  };
  if (with_parameters) {
    cases.push_back({"(d) with parameters from the request", single({x, "r1", "r2", "r3"})});
  }
  return cases;
}

// The graphs that feed operator `key` (domain/op).
std::vector<OperatorCase> cases_of(const std::string& key) {
  const size_t slash = key.find('/');
  const std::string domain = key.substr(0, slash);
  const std::string op = key.substr(slash + 1);
  const std::string attributes = operator_attributes(key);
  const bool text = operator_reads_text(key);
  const NodeMaker make = [&](const std::string& name, const std::vector<std::string>& inputs,
                             const std::string& output) {
    return node_text(name, domain, op, inputs, {output}, attributes);
  };
  return cases_feeding(make, text ? Feeds{"s", "t2", "t8"} : Feeds{"x", "c22", "c82"}, true);
}

std::string model_text(const std::string& nodes, const std::vector<std::string>& outputs = {"y"}) {
  std::string declared;
  for (const std::string& output : outputs) {
    declared += "outputs { name: \"" + output + "\" type { shape: [-1, -1] } }\n";
  }
  return std::string(kRequestInputs) + declared + nodes + shared_constants();
}

TEST(RowLaws, EveryOperatorGivesARequestItsOwnAnswerWhateverFeedsIt) {
  zyvo::rt::impl::register_builtin_operators();
  const uint64_t fallbacks = zyvo::rt::impl::GraphExecutor::whole_run_fallbacks();
  const std::vector<std::string> keys = zyvo::rt::impl::OperatorRegistry::instance().names();
  ASSERT_GT(keys.size(), 70u);
  int answered = 0;
  for (const std::string& key : keys) {
    int answered_here = 0;
    for (const OperatorCase& c : cases_of(key)) {
      answered_here += expect_one_answer(key + ", " + c.name, model_text(c.nodes)) ? 1 : 0;
    }
    EXPECT_GT(answered_here, 0) << key << " answers no case: the cases do not reach it";
    answered += answered_here;
  }
  std::cout << answered << " operator cases answered\n";
  EXPECT_EQ(zyvo::rt::impl::GraphExecutor::whole_run_fallbacks(), fallbacks);
}

// ---- The model body cases
// --------------------------------------------------------------------------

// The columns of each value a body case reads.
int columns_of(const std::vector<std::string>& inputs) {
  static const std::map<std::string, int> kColumns = {{"x", 2},   {"xi", 2},  {"c11", 1},
                                                      {"c12", 2}, {"c22", 2}, {"c82", 2}};
  int columns = 0;
  for (const std::string& input : inputs) columns += kColumns.at(input);
  return columns;
}

// The output names a body writes after the first ("y" gives "y_2", "y_3", ...).
std::string further_output(const std::string& first, int k) {
  return first + "_" + std::to_string(k + 1);
}

// A node of body `kind` sized to the columns it reads.
NodeMaker body_maker(const zyvo::rt::testing::BodySample& sample) {
  return [&sample](const std::string& name, const std::vector<std::string>& inputs,
                   const std::string& output) {
    std::string text = "name: \"" + name + "\"\n";
    for (const std::string& input : inputs)
      text += "inputs { name { value: \"" + input + "\" } }\n";
    text += "outputs { name: \"" + output + "\" }\n";
    for (int k = 1; k < sample.outputs; ++k) {
      text += "outputs { name: \"" + further_output(output, k) + "\" }\n";
    }
    return text + sample.message(columns_of(inputs)) + "\n";
  };
}

TEST(RowLaws, EveryModelBodyGivesARequestItsOwnAnswerWhateverFeedsIt) {
  const google::protobuf::OneofDescriptor* bodies =
      zyvo::Node::descriptor()->FindOneofByName("body");
  ASSERT_NE(bodies, nullptr);
  const auto& samples = zyvo::rt::testing::model_body_samples();
  const uint64_t fallbacks = zyvo::rt::impl::GraphExecutor::whole_run_fallbacks();
  int answered = 0;
  for (int f = 0; f < bodies->field_count(); ++f) {
    const std::string kind = bodies->field(f)->name();
    if (kind == "composite") continue;  // every case above runs inside composites
    const auto sample = samples.find(kind);
    if (sample == samples.end()) {
      ADD_FAILURE() << "body kind '" << kind << "' has no sample in model_body_samples()";
      continue;
    }
    int answered_here = 0;
    for (const OperatorCase& c :
         cases_feeding(body_maker(sample->second), {"x", "c22", "c82"}, false)) {
      // The body's further outputs are the model's too where the body stands at the top.
      std::vector<std::string> outputs = {"y"};
      if (c.nodes.rfind("nodes {\nname: \"op\"\n", 0) == 0) {
        for (int k = 1; k < sample->second.outputs; ++k) outputs.push_back(further_output("y", k));
      }
      answered_here +=
          expect_one_answer(kind + " body, " + c.name, model_text(c.nodes, outputs)) ? 1 : 0;
    }
    EXPECT_GT(answered_here, 0) << kind << " body answers no case: the cases do not reach it";
    answered += answered_here;
  }
  std::cout << answered << " model body cases answered\n";
  EXPECT_EQ(zyvo::rt::impl::GraphExecutor::whole_run_fallbacks(), fallbacks);
}

// A model that declares no inputs is fed whatever names a request sends, a constant's among
// them (its verification case's tensor): a request's x then hides the constant x, so neither
// an output read from x nor x itself is known to be whole.
TEST(RowLaws, WithoutDeclaredInputsNoConstantsLawIsKnown) {
  struct Case {
    std::string name;
    std::string text;
    std::string output;
  };
  const std::string case_x =
      constant("x", tensor_text(8, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  const std::vector<Case> cases = {
      {"a node over x",
       "outputs { name: \"y\" type { shape: [-1, -1] } }\n" +
           nodes_entry(node_text("clip", "zyvo.core", "Clip", {"x"}, {"y"},
                                 "attributes { name: \"min\" f32: 0 }\n")) +
           case_x,
       "y"},
      {"x as it is", "outputs { name: \"x\" type { shape: [-1, -1] } }\n" + case_x, "x"},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<Model> model = load_text(c.text, 4);
    ASSERT_NE(model, nullptr) << c.name;
    EXPECT_EQ(model->output_rows(c.output), OutputRows::kUnknown) << c.name;
    EXPECT_TRUE(expect_one_answer(c.name, c.text)) << c.name;
  }
}

// Graphs real model files hold that once gave a request rows of another, or a shape its own rows
// do not give: what the model says of each output, and one answer however the rows go.
TEST(RowLaws, GraphsThatOnceDependedOnTheCut) {
  struct Case {
    std::string name;
    std::string nodes;
    std::vector<std::pair<std::string, OutputRows>> outputs;
  };
  auto node = [](const std::string& domain, const std::string& op,
                 const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                 const std::string& attributes = "") {
    return nodes_entry(node_text(op + "_node", domain, op, inputs, outputs, attributes));
  };
  auto shape = [](const std::string& entries) {
    return "attributes { name: \"new_shape\" ints { values: [" + entries + "] } }\n";
  };
  const std::string map_values =
      attr_tensor("keys", 1, 3, {0, 1, 2}) + attr_tensor("values", 1, 3, {10, 11, 12});
  // A logistic classifier over x: its label, and probabilities of the two columns it fixes.
  auto classifier = [](const std::string& name, const std::string& label,
                       const std::string& probabilities, float weight) {
    return nodes_entry("name: \"" + name + "\"\ninputs { name { value: \"x\" } }\n" +
                       "outputs { name: \"" + label + "\" }\noutputs { name: \"" + probabilities +
                       "\" }\nlinear { task_type: BINARY coefficients { tensor { " +
                       tensor_text(1, 2, {weight, -0.5f}) + " } } post_transform: SIGMOID }\n");
  };
  const std::string two_classifiers =
      classifier("a", "la", "pa", 0.75f) + classifier("b", "lb", "pb", -1.25f);
  const std::vector<Case> cases = {
      {"Identity of a constant beside the rows",
       node("zyvo.core", "Identity", {"c22", "x"}, {"co", "xo"}),
       {{"co", OutputRows::kWhole}, {"xo", OutputRows::kPerRow}}},
      {"Reshape(x, [2, -1])",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("2, -1")),
       {{"y", OutputRows::kUnknown}}},
      {"Reshape(x, [1])",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("1")),
       {{"y", OutputRows::kUnknown}}},
      {"Reshape(x, [-1]) keeps the rows",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("-1")),
       {{"y", OutputRows::kPerRow}}},
      {"Reshape of a constant to [2, -1]",
       node("zyvo.core", "Reshape", {"c82"}, {"y"}, shape("2, -1")),
       {{"y", OutputRows::kWhole}}},
      {"Concat(x, an 8-row constant)",
       node("zyvo.core", "Concat", {"x", "c82"}, {"y"}),
       {{"y", OutputRows::kUnknown}}},
      {"a nested composite answering a constant",
       nodes_entry(
           composite_text("outer", {"x"}, {"y"},
                          "nodes {\n" +
                              composite_text("inner", {"x"}, {"y"},
                                             node("zyvo.core", "Identity", {"c22"}, {"y"})) +
                              "}\n")),
       {{"y", OutputRows::kWhole}}},
      {"a Concat without inputs writing a constant's name",
       node("zyvo.core", "Concat", {}, {"c22"}),
       {{"c22", OutputRows::kWhole}}},
      {"MapValues with keys and values from the request",
       node("zyvo.feature", "MapValues", {"r1", "r3", "r2"}, {"y"}, map_values),
       {{"y", OutputRows::kUnknown}}},
      {"MapValues with its tables",
       node("zyvo.feature", "MapValues", {"r1"}, {"y"}, map_values),
       {{"y", OutputRows::kPerRow}}},
      {"MapValues whose attributes name the request's values",
       node("zyvo.feature", "MapValues", {"r1"}, {"y"},
            "attributes { name: \"keys\" tensor_ref { id: \"r3\" } }\n"
            "attributes { name: \"values\" tensor_ref { id: \"r2\" } }\n"),
       {{"y", OutputRows::kUnknown}}},
      {"MapValues whose attributes name constants",
       node("zyvo.feature", "MapValues", {"r1"}, {"y"},
            "attributes { name: \"keys\" tensor_ref { id: \"c12\" } }\n"
            "attributes { name: \"values\" tensor_ref { id: \"c12\" } }\n"),
       {{"y", OutputRows::kPerRow}}},
      {"NormContinuous with points from the request",
       node("zyvo.feature", "NormContinuous", {"r1", "r2", "r3"}, {"y"}),
       {{"y", OutputRows::kUnknown}}},
      {"Discretizer with bins from the request",
       node("zyvo.feature", "Discretizer", {"r2", "r1", "r2", "r3"}, {"y"}),
       {{"y", OutputRows::kUnknown}}},
      {"LabelBinarizer with classes from the request",
       node("zyvo.feature", "LabelBinarizer", {"r1", "r3"}, {"y"}),
       {{"y", OutputRows::kUnknown}}},
      {"SoftVote of two classifiers' probabilities",
       two_classifiers + node("zyvo.core", "SoftVote", {"pa", "pb"}, {"y", "yl"},
                              "attributes { name: \"weights\" float64s { values: [3, 1] } }\n"),
       {{"y", OutputRows::kPerRow}, {"yl", OutputRows::kPerRow}}},
      {"SoftVote of two classifiers' labels (one column each)",
       two_classifiers + node("zyvo.core", "SoftVote", {"la", "lb"}, {"y", "yl"}),
       {{"y", OutputRows::kPerRow}, {"yl", OutputRows::kPerRow}}},
      {"SoftVote of probabilities and the request's rows of their declared width",
       two_classifiers + node("zyvo.core", "SoftVote", {"pa", "x"}, {"y", "yl"}),
       {{"y", OutputRows::kPerRow}, {"yl", OutputRows::kPerRow}}},
      {"SoftVote of probabilities and rows of a width the model does not fix",
       two_classifiers + node("zyvo.core", "Concat", {"x"}, {"xc"}) +
           node("zyvo.core", "SoftVote", {"pa", "xc"}, {"y", "yl"}),
       {{"y", OutputRows::kUnknown}, {"yl", OutputRows::kUnknown}}},
      {"SoftVote of a label and probabilities",
       two_classifiers + node("zyvo.core", "SoftVote", {"la", "pb"}, {"y", "yl"}),
       {{"y", OutputRows::kUnknown}, {"yl", OutputRows::kUnknown}}},
      {"Reshape of probabilities to [-1, 2]",
       two_classifiers + node("zyvo.core", "Reshape", {"pa"}, {"y"}, shape("-1, 2")),
       {{"y", OutputRows::kPerRow}}},
      {"Reshape of probabilities to [-1, 1] (two rows per row)",
       two_classifiers + node("zyvo.core", "Reshape", {"pa"}, {"y"}, shape("-1, 1")),
       {{"y", OutputRows::kUnknown}}},
      {"Reshape of the request's rows to [-1, 2], their declared width",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("-1, 2")),
       {{"y", OutputRows::kPerRow}}},
      {"Reshape of the request's rows to [2], their declared width",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("2")),
       {{"y", OutputRows::kPerRow}}},
      {"Reshape of the request's rows to [-1, 1] (two rows per row)",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("-1, 1")),
       {{"y", OutputRows::kUnknown}}},
      {"Reshape of the request's rows to [-1, 4] (a row per two rows)",
       node("zyvo.core", "Reshape", {"x"}, {"y"}, shape("-1, 4")),
       {{"y", OutputRows::kUnknown}}},
      {"a classifier whose output names constants hold, as verification cases do",
       classifier("a", "c12", "c22", 0.75f),
       {{"c12", OutputRows::kPerRow}, {"c22", OutputRows::kPerRow}}},
  };
  const uint64_t fallbacks = zyvo::rt::impl::GraphExecutor::whole_run_fallbacks();
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& [name, law] : c.outputs) names.push_back(name);
    const std::string text = model_text(c.nodes, names);
    const std::shared_ptr<Model> model = load_text(text, 4);
    ASSERT_NE(model, nullptr) << c.name;
    for (const auto& [name, law] : c.outputs) {
      EXPECT_EQ(model->output_rows(name), law) << c.name << ", output '" << name << "'";
    }
    EXPECT_TRUE(expect_one_answer(c.name, text)) << c.name;
  }
  EXPECT_EQ(zyvo::rt::impl::GraphExecutor::whole_run_fallbacks(), fallbacks);
}

}  // namespace
}  // namespace row_laws_test
}  // namespace zyvo_server
