// Rows of no columns ([n, 0]) through every registered operator, every model body kind (leaf-only
// trees under each aggregation among them) and every fixture model, with the inputs declared
// [-1, 0] and with no inputs declared, at 1, 7, 8 and 300 rows, on one thread and split over four:
// each prediction is answered or refused with a message, never a read of a column that a row does
// not have (the address sanitizer tree makes such a read fatal). An answer keeps the tensor
// invariants, and where the model says its output follows the rows it has a row per request row,
// every one the same (the request's rows are all the same row).
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/api/model.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"
#include "support/fixture_list.h"
#include "support/fixture_models.h"
#include "support/model_body_samples.h"
#include "support/operator_samples.h"
#include "support/same_answer.h"
#include "support/tensor_invariants.h"

namespace zero_width_inputs_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Model;
using zyvo::rt::OutputRows;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr int kRowCounts[] = {1, 7, 8, 300};
constexpr int kPoolThreads = 4;

// A model to feed rows of no columns: its file, and the inputs a request gives it.
struct Case {
  std::string name;
  zyvo::ZYVOModel model;
  std::vector<std::pair<std::string, DataType>> feeds;
};

zyvo::ZYVOModel parsed(const std::string& text) {
  zyvo::ZYVOModel model;
  if (!google::protobuf::TextFormat::ParseFromString(text, &model)) {
    ADD_FAILURE() << "not a model text:\n" << text;
  }
  return model;
}

// `model` with each input declared [-1, 0] (`declared`), or with no input declared, fed each of
// those inputs by name.
Case zero_width(std::string name, zyvo::ZYVOModel model, bool declared) {
  Case c{std::move(name) + (declared ? ", declared [-1, 0]" : ", no inputs declared"), {}, {}};
  for (const zyvo::InputSpec& input : model.inputs()) {
    const DataType dtype =
        input.type().dtype() == zyvo::STRING || input.type().dtype() == zyvo::BYTES
            ? DataType::STRING
            : DataType::FLOAT32;
    c.feeds.emplace_back(input.name(), dtype);
  }
  if (declared) {
    for (zyvo::InputSpec& input : *model.mutable_inputs()) {
      input.mutable_type()->clear_shape();
      input.mutable_type()->add_shape(-1);
      input.mutable_type()->add_shape(0);
    }
  } else {
    model.clear_inputs();
  }
  c.model = std::move(model);
  return c;
}

// Both forms of one graph of nodes (`nodes`: node entries) that reads input "x" of `dtype`.
void add_graph(std::vector<Case>& cases, const std::string& name, const std::string& nodes,
               DataType dtype, int outputs = 1) {
  std::string text = std::string("inputs { name: \"x\" type { dtype: ") +
                     (dtype == DataType::STRING ? "STRING" : "FLOAT32") + " shape: [-1, 0] } }\n";
  text += "outputs { name: \"y\" type { shape: [-1, -1] } }\n";
  for (int k = 1; k < outputs; ++k) {
    text += "outputs { name: \"y_" + std::to_string(k + 1) + "\" type { shape: [-1, -1] } }\n";
  }
  for (const bool declared : {true, false}) {
    cases.push_back(zero_width(name, parsed(text + nodes), declared));
  }
}

std::string input_names(const std::vector<std::string>& inputs) {
  std::string text;
  for (const std::string& input : inputs) text += "inputs { name { value: \"" + input + "\" } }\n";
  return text;
}

// Every registered operator reading x once and twice, with the attributes it needs to work.
void add_operator_cases(std::vector<Case>& cases) {
  zyvo::rt::impl::register_builtin_operators();
  for (const std::string& key : zyvo::rt::impl::OperatorRegistry::instance().names()) {
    const size_t slash = key.find('/');
    const DataType dtype =
        zyvo::rt::testing::operator_reads_text(key) ? DataType::STRING : DataType::FLOAT32;
    for (const std::vector<std::string>& inputs :
         {std::vector<std::string>{"x"}, std::vector<std::string>{"x", "x"}}) {
      const std::string node = "nodes { name: \"op\" domain: \"" + key.substr(0, slash) +
                               "\" op: \"" + key.substr(slash + 1) + "\"\n" + input_names(inputs) +
                               "outputs { name: \"y\" }\n" +
                               zyvo::rt::testing::operator_attributes(key) + "}\n";
      add_graph(cases, key + " of " + std::to_string(inputs.size()) + " input(s)", node, dtype);
    }
  }
}

// Every model body kind, sized for no columns and for two: the one walks its tables of no
// columns, the other must refuse rows narrower than its tables.
void add_body_cases(std::vector<Case>& cases) {
  const google::protobuf::OneofDescriptor* bodies =
      zyvo::Node::descriptor()->FindOneofByName("body");
  ASSERT_NE(bodies, nullptr);
  const auto& samples = zyvo::rt::testing::model_body_samples();
  for (int f = 0; f < bodies->field_count(); ++f) {
    const std::string kind = bodies->field(f)->name();
    if (kind == "composite") continue;  // wraps the other bodies; the fixtures hold composites
    const auto sample = samples.find(kind);
    if (sample == samples.end()) {
      ADD_FAILURE() << "body kind '" << kind << "' has no sample in model_body_samples()";
      continue;
    }
    for (const int columns : {0, 2}) {
      std::string node =
          "nodes { name: \"body\"\n" + input_names({"x"}) + "outputs { name: \"y\" }\n";
      for (int k = 1; k < sample->second.outputs; ++k) {
        node += "outputs { name: \"y_" + std::to_string(k + 1) + "\" }\n";
      }
      node += sample->second.message(columns) + "\n}\n";
      add_graph(cases, kind + " body over " + std::to_string(columns) + " columns", node,
                DataType::FLOAT32, sample->second.outputs);
    }
  }
}

// Trees that are all leaves read no column: every aggregation, and the single tree, answers rows
// of none.
void add_leaf_tree_cases(std::vector<Case>& cases) {
  const std::string leaf =
      "num_nodes: 1 node_kind: [LEAF] split_feature: [-1] "
      "children_offset: [-1] children_count: [0] leaf_value { " +
      std::string(
          "tensor { type { dtype: FLOAT32 shape: [1] } float32_data "
          "{ values: [");
  auto tree = [&leaf](double value) {
    return "trees { " + leaf + std::to_string(value) + "] } } } }";
  };
  const std::string weights =
      " tree_weights { tensor { type { dtype: FLOAT32 shape: [2] } float32_data { values: [0.5, "
      "2] } } }";
  for (const char* aggregation :
       {"SUM", "AVERAGE", "MIN", "MAX", "WEIGHTED_SUM", "WEIGHTED_AVERAGE"}) {
    const bool weighted = std::string(aggregation).rfind("WEIGHTED", 0) == 0;
    const std::string node =
        "nodes { name: \"trees\"\n" + input_names({"x"}) +
        "outputs { name: \"y\" }\n tree_ensemble { aggregation: " + aggregation + " " + tree(4) +
        " " + tree(-1) + (weighted ? weights : "") + " } }\n";
    add_graph(cases, std::string("leaf-only tree ensemble, ") + aggregation, node,
              DataType::FLOAT32);
  }
  add_graph(cases, "leaf-only tree",
            "nodes { name: \"tree\"\n" + input_names({"x"}) + "outputs { name: \"y\" }\n tree { " +
                leaf + "3] } } } }\n}\n",
            DataType::FLOAT32);
}

// Every fixture model with its declared inputs made [-1, 0], and with none declared.
void add_fixture_cases(std::vector<Case>& cases) {
  for (const std::string& fixture : zyvo::rt::testing::every_fixture()) {
    std::ifstream file(zyvo::rt::testing::fixture_path(fixture), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    zyvo::ZYVOModel model;
    if (!model.ParseFromString(bytes) || model.inputs_size() == 0) continue;
    for (const bool declared : {true, false}) {
      cases.push_back(zero_width("fixture " + fixture, model, declared));
    }
  }
}

std::shared_ptr<Model> load(const zyvo::ZYVOModel& proto, int threads) {
  return zyvo::rt::testing::load_without_cases(proto.SerializeAsString(), threads);
}

TensorMap zero_width_rows(const Case& c, int rows) {
  TensorMap inputs;
  for (const auto& [name, dtype] : c.feeds) {
    inputs[name] = dtype == DataType::STRING ? Tensor::from_strings(rows, 0, {})
                                             : Tensor::dense(DataType::FLOAT32, rows, 0);
  }
  return inputs;
}

// Runs one case on one thread and on a pool; returns whether any of its predictions was answered.
bool expect_answer_or_refusal(const Case& c) {
  const std::shared_ptr<Model> serial = load(c.model, 1);
  if (!serial) return false;  // a file the loader refuses has no rows to walk
  const std::shared_ptr<Model> pool = load(c.model, kPoolThreads);
  if (!pool) {
    ADD_FAILURE() << c.name << ": loads on one thread only";
    return false;
  }
  bool answered = false;
  for (const int rows : kRowCounts) {
    const TensorMap inputs = zero_width_rows(c, rows);
    for (const Model* model : {serial.get(), pool.get()}) {
      const std::string what = c.name + ", " + std::to_string(rows) + " rows, " +
                               (model == serial.get() ? "1 thread" : "4 threads");
      const auto answer = model->predict(inputs, {});
      if (!answer.ok()) {
        EXPECT_FALSE(answer.message().empty()) << what << ": refused without a message";
        continue;
      }
      answered = true;
      for (const auto& [name, output] : answer.value()) {
        EXPECT_EQ(zyvo::rt::testing::tensor_fault(output), "")
            << what << ", output '" << name << "'";
        if (model->output_rows(name) != OutputRows::kPerRow) continue;
        EXPECT_EQ(output.rows, rows) << what << ", output '" << name << "'";
        if (output.layout != zyvo::rt::TensorLayout::DENSE) continue;
        // Rows of no columns are all the same row: a row that answers otherwise read memory
        // that is not its own.
        for (int r = 1; r < output.rows; ++r) {
          for (int k = 0; k < output.cols; ++k) {
            if (zyvo::rt::testing::same_cell(output, r, k, output, 0, k)) continue;
            ADD_FAILURE() << what << ", output '" << name << "': row " << r << " column " << k
                          << " is " << zyvo::rt::testing::cell_text(output, r, k) << ", row 0 has "
                          << zyvo::rt::testing::cell_text(output, 0, k);
            r = output.rows;
            break;
          }
        }
      }
    }
  }
  return answered;
}

TEST(ZeroWidthInputs, EveryOperatorBodyAndFixtureAnswersOrRefusesRowsOfNoColumns) {
  std::vector<Case> cases;
  add_operator_cases(cases);
  add_body_cases(cases);
  add_leaf_tree_cases(cases);
  const size_t generated = cases.size();
  add_fixture_cases(cases);
  ASSERT_GT(cases.size(), generated);
  int answered = 0;
  for (const Case& c : cases) answered += expect_answer_or_refusal(c) ? 1 : 0;
  std::cout << answered << " of " << cases.size() << " zero-width cases answered\n";
}

// The trees that read no value answer every row, whatever the aggregation: rows of no columns are
// all such a model needs.
TEST(ZeroWidthInputs, LeafOnlyTreesAnswerEveryRow) {
  std::vector<Case> cases;
  add_leaf_tree_cases(cases);
  for (const Case& c : cases) {
    const std::shared_ptr<Model> model = load(c.model, 1);
    ASSERT_NE(model, nullptr) << c.name;
    for (const int rows : kRowCounts) {
      const auto answer = model->predict(zero_width_rows(c, rows), {});
      ASSERT_TRUE(answer.ok()) << c.name << ", " << rows << " rows: " << answer.message();
      EXPECT_EQ(answer.value().at("y").rows, rows) << c.name;
    }
  }
}

}  // namespace
}  // namespace zero_width_inputs_test
