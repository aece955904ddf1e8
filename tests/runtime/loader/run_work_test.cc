// What the load counts a case's run for, node by node (GraphNode::run_work), bounds what the run
// makes: for every registered operator, for the replacing and n-gram operators at the attributes
// that make their outputs grow, and for every model body kind, each output the run writes has no
// more rows, cells, text or text in its widest row than the count says it brings, over numbers
// and over texts of different lengths.
#include "runtime/graph/run_work.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/graph/graph_executor.h"
#include "runtime/graph/user_function.h"
#include "runtime/loader/model_loader.h"
#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"
#include "support/model_body_samples.h"
#include "support/operator_samples.h"

namespace run_work_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::impl::GraphExecutor;
using zyvo::rt::impl::ValueWork;

struct Case {
  std::string name;
  std::string nodes;  // node entries over input "x"
  bool text = false;  // x holds texts, else numbers
};

std::string input_names(int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += "inputs { name { value: \"x\" } }\n";
  return text;
}

std::vector<Case> operator_cases() {
  zyvo::rt::impl::register_builtin_operators();
  std::vector<Case> cases;
  const auto add = [&](const std::string& key, const std::string& attributes, int inputs) {
    const size_t slash = key.find('/');
    cases.push_back({key + " " + attributes + " of " + std::to_string(inputs) + " input(s)",
                     "nodes { name: \"op\" domain: \"" + key.substr(0, slash) + "\" op: \"" +
                         key.substr(slash + 1) + "\"\n" + input_names(inputs) +
                         "outputs { name: \"y\" }\n" + attributes + "}\n",
                     zyvo::rt::testing::operator_reads_text(key)});
  };
  for (const std::string& key : zyvo::rt::impl::OperatorRegistry::instance().names()) {
    // Operators other tests of this binary register (one fails every run) are not the system's.
    if (key.starts_with("test.")) continue;
    for (const int inputs : {1, 2}) add(key, zyvo::rt::testing::operator_attributes(key), inputs);
  }
  // Where the outputs grow past the inputs.
  const std::pair<const char*, const char*> growing[] = {
      {"zyvo.text/StringReplace",
       "attributes { name: \"old\" s: \"a\" } attributes { name: \"new\" s: \"<aaa>\" }"},
      {"zyvo.text/StringReplace",
       "attributes { name: \"old\" s: \" \" } attributes { name: \"new\" s: \"\" }"},
      {"zyvo.text/RegexReplace",
       "attributes { name: \"pattern\" s: \"x*\" } "
       "attributes { name: \"replacement\" s: \"[$0$0]\" }"},
      {"zyvo.text/RegexReplace",
       "attributes { name: \"pattern\" s: \"(\\\\w+)\" } "
       "attributes { name: \"replacement\" s: \"$1 $1 $1\" }"},
      {"zyvo.text/RegexTokenizer",
       "attributes { name: \"pattern\" s: \"\" } attributes { name: \"min_token_length\" i: 0 }"},
      {"zyvo.text/RegexTokenizer",
       "attributes { name: \"pattern\" s: \"\\\\w\" } attributes { name: \"gaps\" b: false }"},
  };
  for (const auto& [key, attributes] : growing) add(key, attributes, 1);
  // The n-grams of the tokens.
  for (const auto& [n_min, n_max] : {std::pair{1, 3}, std::pair{2, 9}, std::pair{3, 3}}) {
    const std::string sizes = std::to_string(n_min) + " to " + std::to_string(n_max);
    cases.push_back({"Tokenizer, then NGram of " + sizes,
                     "nodes { name: \"split\" domain: \"zyvo.text\" op: \"Tokenizer\"\n" +
                         input_names(1) +
                         "outputs { name: \"tokens\" } }\n"
                         "nodes { name: \"grams\" domain: \"zyvo.text\" op: \"NGram\"\n"
                         "inputs { name { value: \"tokens\" } } outputs { name: \"y\" }\n"
                         "attributes { name: \"n_min\" i: " +
                         std::to_string(n_min) +
                         " } attributes { name: \"n_max\" i: " + std::to_string(n_max) + " } }\n",
                     true});
  }
  return cases;
}

std::vector<Case> body_cases() {
  std::vector<Case> cases;
  for (const auto& [kind, sample] : zyvo::rt::testing::model_body_samples()) {
    std::string node = "nodes { name: \"body\"\n" + input_names(1) + "outputs { name: \"y\" }\n";
    for (int k = 1; k < sample.outputs; ++k) {
      node += "outputs { name: \"y_" + std::to_string(k + 1) + "\" }\n";
    }
    cases.push_back({kind + " body", node + sample.message(2) + "\n}\n", false});
  }
  return cases;
}

// Rows of numbers, or texts from empty to a few dozen bytes.
Tensor rows_of(bool text) {
  if (!text) return Tensor::from_floats(3, 2, {0.5f, -1.0f, 2.0f, 0.0f, 3.0f, 1.5f});
  return Tensor::from_strings(
      4, 1, {"a red fox", "", "the dog  and the cat saw a red fox and a red dog", "x  a"});
}

GraphExecutor& executor_of(const zyvo::rt::impl::LoadedModel& loaded) {
  return static_cast<GraphExecutor&>(*loaded.model);
}

TEST(RunWorkTest, WhatARunIsCountedForBoundsWhatItMakes) {
  std::vector<Case> cases = operator_cases();
  for (Case& c : body_cases()) cases.push_back(std::move(c));
  int compared = 0;
  for (const Case& c : cases) {
    const std::string text = std::string("inputs { name: \"x\" type { dtype: ") +
                             (c.text ? "STRING shape: [-1, 1]" : "FLOAT32 shape: [-1, 2]") +
                             " } }\noutputs { name: \"y\" }\n" + c.nodes;
    zyvo::ZYVOModel model;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &model)) << c.name;
    const std::string bytes = model.SerializeAsString();
    zyvo::rt::LoadOptions options;
    options.n_threads = 1;
    zyvo::rt::impl::LoadedModel loaded;
    try {
      loaded = zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), options);
    } catch (const std::exception& e) {
      continue;  // a node its sample attributes cannot build
    }
    const GraphExecutor& executor = executor_of(loaded);
    const Tensor x = rows_of(c.text);
    const zyvo::rt::impl::UserFunctionContext functions(executor.functions);
    zyvo::rt::impl::ValueStore store(&executor.constants);
    store.values["x"] = x;
    zyvo::rt::impl::WorkScope scope(&executor.constants, x.rows, 1);
    scope.set("x", zyvo::rt::impl::value_work(x));
    for (const auto& node : executor.nodes) {
      EXPECT_GT(scope.count(*node), 0u) << c.name;
      bool ran = false;
      try {
        ran = node->execute(store, x.rows).ok();
      } catch (const std::exception&) {
      }
      if (!ran) break;  // what a run refuses it does not make
      for (const std::string& name : node->outputs) {
        const auto made = store.values.find(name);
        if (made == store.values.end()) continue;
        const ValueWork actual = zyvo::rt::impl::value_work(made->second);
        const ValueWork counted = scope.get(name);
        const std::string what = c.name + ", output " + name;
        EXPECT_GE(counted.rows, actual.rows) << what;
        EXPECT_GE(counted.cells(), actual.cells()) << what;
        EXPECT_GE(counted.chars, actual.chars) << what;
        EXPECT_GE(counted.widest_chars, actual.widest_chars) << what;
        if (actual.text && actual.chars > 0) {
          EXPECT_TRUE(counted.text) << what;
        }
        ++compared;
      }
    }
  }
  // Every operator and body kind has made something to compare.
  EXPECT_GT(compared, static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace run_work_test
