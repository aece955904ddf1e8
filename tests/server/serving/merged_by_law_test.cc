// What follows the rows merges: every registered operator fed the request's rows of the widths
// the model declares (alone, twice, beside a constant of one cell, with parameters from the
// request), Reshape to the declared width among them, is merged by the batcher exactly where its
// output's law follows the rows, and a merged request gets the answer it gets alone. Concurrent
// requests to such a model form batches of more than one; a request whose rows are not as wide as
// the model declares runs whole, whatever the blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loader/operator_families.h"
#include "runtime/ops/operator_registry.h"
#include "support/answer_ways.h"
#include "support/batch_metrics.h"
#include "support/operator_samples.h"

namespace zyvo_server {
namespace merged_by_law_test {
namespace {

using namespace answer_ways;
using namespace std::chrono_literals;
using batch_metrics::flushes;
using zyvo::rt::OutputRows;
using zyvo::rt::testing::expect_same_answer;
using zyvo::rt::testing::operator_attributes;
using zyvo::rt::testing::operator_reads_text;

std::string model_of(const std::string& nodes) {
  return std::string(kRequestInputs) + "outputs { name: \"y\" type { shape: [-1, -1] } }\n" +
         nodes + shared_constants();
}

std::string shape(const std::string& entries) {
  return "attributes { name: \"new_shape\" ints { values: [" + entries + "] } }\n";
}

// The attributes each operator is tried with: its sample's, and for Reshape also the shapes that
// keep the declared width of x, 2, in a row.
std::vector<std::string> attribute_sets(const std::string& key) {
  std::vector<std::string> sets = {operator_attributes(key)};
  if (key == "zyvo.core/Reshape") {
    sets.push_back(shape("-1, 2"));
    sets.push_back(shape("2"));
  }
  return sets;
}

// How a case names itself: the operator, its attributes and what it reads.
std::string case_name(const std::string& key, const std::string& attributes,
                      const std::vector<std::string>& inputs) {
  std::string name = key;
  if (!attributes.empty())
    name += " " + attributes.substr(0, attributes.find_last_not_of('\n') + 1);
  name += " over";
  for (const std::string& input : inputs) name += " " + input;
  return name;
}

// A fresh label for each batcher's flushes, the metrics being the process's.
std::string fresh_label() {
  static int next = 0;
  return "merged_by_law_" + std::to_string(next++);
}

// Whether a batcher may cut an output of `law` per request.
bool cut_by_law(OutputRows law) {
  return law == OutputRows::kPerRow || law == OutputRows::kTokenRows || law == OutputRows::kWhole;
}

// Three requests of 5, 2 and 1 rows through one batcher that gathers all three: one flush when
// the model's output follows the rows, else three flushes of one; each request's answer is the
// one it gets alone.
void expect_merged_by_law(const std::string& what, const std::shared_ptr<Model>& model) {
  const int rows[] = {5, 2, 1};
  std::vector<TensorMap> requests;
  for (int k = 0; k < 3; ++k) requests.push_back(request(rows[k], k + 1));
  const std::string label = fresh_label();
  std::vector<Result> merged;
  {
    Batcher batcher(model, label, 3, 10000ms);
    std::vector<std::future<Result>> futures;
    for (const TensorMap& r : requests) futures.push_back(batcher.submit(r, {}));
    for (std::future<Result>& f : futures) merged.push_back(f.get());
  }
  bool every_one_answered = true;
  for (size_t k = 0; k < requests.size(); ++k) {
    const Result alone = model->predict(requests[k], {});
    every_one_answered = every_one_answered && alone.ok();
    expect_same_answer({what, "alone", "merged"}, alone, merged[k], 0);
  }
  // A merged call that fails is retried request by request, a flush each.
  if (!every_one_answered) return;
  const bool follows = cut_by_law(model->output_rows("y"));
  EXPECT_EQ(flushes(label), follows ? "1" : "3") << what;
}

TEST(MergedByLaw, EveryOperatorFollowingTheDeclaredWidthsIsMerged) {
  zyvo::rt::impl::register_builtin_operators();
  std::vector<std::string> following;
  for (const std::string& key : zyvo::rt::impl::OperatorRegistry::instance().names()) {
    const size_t slash = key.find('/');
    const std::string domain = key.substr(0, slash);
    const std::string op = key.substr(slash + 1);
    const std::string x = operator_reads_text(key) ? "s" : "x";
    const std::vector<std::vector<std::string>> feeds = {
        {x}, {x, x}, {x, "c11"}, {x, "r1", "r2", "r3"}};
    for (const std::string& attributes : attribute_sets(key)) {
      for (const std::vector<std::string>& inputs : feeds) {
        const std::string what = case_name(key, attributes, inputs);
        const std::shared_ptr<Model> model = load_text(
            model_of(nodes_entry(node_text("op", domain, op, inputs, {"y"}, attributes))), 1);
        if (!model) continue;  // refused at load for what its attributes or inputs hold
        if (model->output_rows("y") == OutputRows::kPerRow) following.push_back(what);
        expect_merged_by_law(what, model);
      }
    }
  }
  std::cout << following.size() << " operator cases follow the rows and merge\n";
  // The shapes that keep the declared width follow the rows, as a copy does.
  for (const std::string& kept : {case_name("zyvo.core/Reshape", shape("-1, 2"), {"x"}),
                                  case_name("zyvo.core/Reshape", shape("2"), {"x"}),
                                  case_name("zyvo.core/Identity", "", {"x"})}) {
    EXPECT_NE(std::find(following.begin(), following.end(), kept), following.end()) << kept;
  }
}

// Requests that arrive together within a batch window: submitted from threads of their own at
// once, they form batches of more than one wherever the model's output follows the rows.
TEST(MergedByLaw, ConcurrentRequestsFormBatchesOfMoreThanOne) {
  struct Case {
    std::string name;
    std::string attributes;
    std::string op;
  };
  const Case cases[] = {
      {"Identity", "", "Identity"},
      {"Reshape to [-1, 2], the declared width", shape("-1, 2"), "Reshape"},
  };
  constexpr int kClients = 16;
  for (const Case& c : cases) {
    const std::shared_ptr<Model> model = load_text(
        model_of(nodes_entry(node_text("op", "zyvo.core", c.op, {"x"}, {"y"}, c.attributes))), 1);
    ASSERT_NE(model, nullptr) << c.name;
    EXPECT_EQ(model->output_rows("y"), OutputRows::kPerRow) << c.name;
    const std::string label = fresh_label();
    std::vector<TensorMap> requests;
    for (int k = 0; k < kClients; ++k) requests.push_back(request(k % 3 + 1, k));
    std::vector<std::future<Result>> answers(kClients);
    {
      Batcher batcher(model, label, kClients, 20ms);
      std::latch start(kClients);
      std::vector<std::thread> clients;
      for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
          start.arrive_and_wait();
          answers[k] = batcher.submit(requests[k], {});
          answers[k].wait();
        });
      }
      for (std::thread& client : clients) client.join();
    }
    for (int k = 0; k < kClients; ++k) {
      expect_same_answer({c.name, "alone", "concurrent"}, model->predict(requests[k], {}),
                         answers[k].get(), 0);
    }
    const std::string count = flushes(label);
    ASSERT_FALSE(count.empty()) << c.name;
    std::cout << c.name << ": " << kClients << " requests in " << count << " batch(es)\n";
    EXPECT_LT(std::stoi(count), kClients) << c.name << ": every request was a batch of one";
  }
}

// The laws take each input as wide as the model declares it; rows of another width (from a caller
// of the runtime, which the server's request check would refuse) run whole, so that their answer
// is the same in any blocks. Reshape to [-1, 4] over 5 columns moves every block's cells across
// its rows: in blocks of 2 rows, the second row of a block would start with the first's last cell.
TEST(MergedByLaw, RowsOfAnotherWidthThanDeclaredRunWhole) {
  const std::string text =
      "inputs { name: \"x\" type { dtype: FLOAT32 shape: [-1, 4] } }\n"
      "outputs { name: \"y\" type { shape: [-1, -1] } }\n" +
      nodes_entry(node_text("op", "zyvo.core", "Reshape", {"x"}, {"y"}, shape("-1, 4")));
  const std::shared_ptr<Model> serial = load_text(text, 1);
  ASSERT_NE(serial, nullptr);
  ASSERT_EQ(serial->output_rows("y"), OutputRows::kPerRow);
  for (const BlockedWay& way : std::vector<BlockedWay>{{1, 2}, {3, 2}}) {
    const std::shared_ptr<Model> blocked = load_text(text, way.threads, way.block_rows);
    ASSERT_NE(blocked, nullptr);
    for (const int width : {4, 5, 3}) {
      std::vector<float> values;
      for (int k = 0; k < 6 * width; ++k) values.push_back(static_cast<float>(k));
      TensorMap inputs;
      inputs["x"] = Tensor::from_floats(6, width, std::move(values));
      expect_same_answer({"x of width " + std::to_string(width), "alone",
                          std::to_string(way.threads) + " thread(s), blocks of 2"},
                         serial->predict(inputs, {}), blocked->predict(inputs, {}), 0);
    }
  }
}

}  // namespace
}  // namespace merged_by_law_test
}  // namespace zyvo_server
