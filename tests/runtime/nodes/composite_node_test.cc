/*
 * Checks how a composite node passes values between an outer store and the children it runs. A
 * layout of plain names and aliases is built into a composite whose children each add 1 to a
 * value, so an expected number is the starting value plus the steps on its path. The composite is
 * then run over a small outer store, and the tests look at what reached that store. Failures come
 * back in two ways, as a returned status or as a thrown runtime_error, and the helper turns both
 * into text that a table row can compare.
 */
#include "runtime/nodes/composite_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/graph/value_store.h"

namespace composite_node_test {
namespace {

using ::testing::UnorderedElementsAre;
using zyvo::rt::ErrorCode;
using zyvo::rt::Status;
using zyvo::rt::Tensor;
using zyvo::rt::impl::CompositeNode;
using zyvo::rt::impl::ConstantMap;
using zyvo::rt::impl::GraphNode;
using zyvo::rt::impl::NameAliases;
using zyvo::rt::impl::ValueStore;

// A child that adds `delta` to its input's single value, or fails with `failure`; counts its runs.
class StepNode : public GraphNode {
 public:
  // The counter is borrowed, not owned: it must outlive the node, and several children can share
  // it. An empty failure text means that the step succeeds.
  StepNode(std::string in, std::string out, float step, int* run_count, std::string failure = "")
      : delta(step), runs(run_count), failure_message(std::move(failure)) {
    inputs = {std::move(in)};
    outputs = {std::move(out)};
  }
  Status execute(ValueStore& store, int n) const override {
    // Counted before the failure check, so a child that fails still counts as run.
    ++*runs;
    if (!failure_message.empty()) return Status(ErrorCode::INVALID_ARGUMENT, failure_message);
    // Only cell (0, 0) is read and the result is 1 x 1 whatever n is. An existing value under the
    // output name is replaced.
    store.values.insert_or_assign(
        outputs[0], Tensor(1, 1, static_cast<float>(store.get(inputs[0]).get(0, 0)) + delta));
    return Status();
  }
  float delta;
  int* runs;
  std::string failure_message;
};

// The two alias lists run in opposite directions: an input alias is {outer, inner}, an output
// alias is {inner, outer}. Thus {"a", "x"} shows outer a to the children as x, and {"z", "out"}
// publishes the children's z as out.
struct Composite {
  std::vector<std::string> inputs;
  NameAliases input_aliases;
  std::vector<std::tuple<std::string, std::string, std::string>> children;  // in, out, failure
  NameAliases output_aliases;
  std::vector<std::string> outputs;
};

// Children are added in layout order, which is the order they depend on: a later one may read what
// an earlier one wrote. All of them share the one counter.
std::unique_ptr<CompositeNode> make(const Composite& layout, int* runs) {
  auto node = std::make_unique<CompositeNode>();
  node->name = "box";
  node->inputs = layout.inputs;
  node->outputs = layout.outputs;
  node->input_aliases = layout.input_aliases;
  node->output_aliases = layout.output_aliases;
  for (const auto& [in, out, failure] : layout.children) {
    node->nodes.push_back(std::make_unique<StepNode>(in, out, 1.0f, runs, failure));
  }
  return node;
}

// Runs the composite over an outer store holding a = 10, b = 20 and unrelated = 30, with the
// constant k = 100. Returns the outer value `read` afterwards, or the error.
std::string run(const Composite& layout, const std::string& read, int* runs) {
  // The store is given the address of this map, so the map is declared first and destroyed last.
  ConstantMap constants;
  constants["k"] = std::make_shared<const Tensor>(1, 1, 100.0f);
  ValueStore store(&constants);
  store.values["a"] = Tensor(1, 1, 10.0f);
  store.values["b"] = Tensor(1, 1, 20.0f);
  store.values["unrelated"] = Tensor(1, 1, 30.0f);
  try {
    const Status status = make(layout, runs)->execute(store, 1);
    // The prefix keeps a returned status apart from a thrown error, whose text is passed on bare.
    if (!status.ok()) return "status: " + status.message();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  const Tensor* value = store.find(read);
  return value ? std::to_string(static_cast<int>(value->get(0, 0))) : "(absent)";
}

TEST(CompositeNodeTest, AliasesConnectInnerAndOuterNames) {
  struct Case {
    std::string what;
    Composite layout;
    std::string read;
    std::string expected;
  };
  // Each row is inputs, input aliases, children, output aliases and outputs, then the name to read
  // and the expected text. In the first row a = 10 is seen as x, the child writes y = 11, and y is
  // published under its own name. With a and b both aliased to x, b = 20 wins and gives 21.
  const Case cases[] = {
      {"input alias", {{"a"}, {{"a", "x"}}, {{"x", "y", ""}}, {}, {"y"}}, "y", "11"},
      {"input under its own name", {{"a"}, {}, {{"a", "y", ""}}, {}, {"y"}}, "y", "11"},
      {"later input alias wins",
       {{"a"}, {{"a", "x"}, {"a", "y"}}, {{"y", "z", ""}}, {}, {"z"}},
       "z",
       "11"},
      {"only the later alias is seen",
       {{"a"}, {{"a", "x"}, {"a", "y"}}, {{"x", "z", ""}}, {}, {"z"}},
       "z",
       "zyvo: graph value 'x' not found"},
      {"two inputs on one inner name: the later",
       {{"a", "b"}, {{"a", "x"}, {"b", "x"}}, {{"x", "y", ""}}, {}, {"y"}},
       "y",
       "21"},
      {"output alias", {{"a"}, {}, {{"a", "z", ""}}, {{"z", "out"}}, {"out"}}, "out", "11"},
      {"output without alias", {{"a"}, {}, {{"a", "c", ""}}, {}, {"c"}}, "c", "11"},
      {"an output replaces an outer value", {{"a"}, {}, {{"a", "b", ""}}, {}, {"b"}}, "b", "11"},
      {"aliases for names the composite lacks are ignored",
       {{"a"}, {{"q", "a"}}, {{"a", "y", ""}}, {{"y", "r"}}, {"y"}},
       "y",
       "11"},
      {"an outer value that is no input is not seen",
       {{"a"}, {}, {{"unrelated", "y", ""}}, {}, {"y"}},
       "y",
       "zyvo: graph value 'unrelated' not found"},
      {"a constant is seen", {{}, {}, {{"k", "y", ""}}, {}, {"y"}}, "y", "101"},
      {"children's own values stay inside",
       {{"a"}, {}, {{"a", "t", ""}, {"t", "y", ""}}, {}, {"y"}},
       "t",
       "(absent)"},
      {"missing inner output names the inner name",
       {{"a"}, {}, {{"a", "y", ""}}, {{"w", "out"}}, {"out"}},
       "out",
       "zyvo: graph value 'w' not found"},
      {"missing input", {{"absent"}, {}, {}, {}, {}}, "a", "zyvo: graph value 'absent' not found"},
  };
  for (const Case& c : cases) {
    int runs = 0;
    EXPECT_EQ(run(c.layout, c.read, &runs), c.expected) << c.what;
  }
}

TEST(CompositeNodeTest, AFailingChildStopsTheRestAndWritesNothing) {
  // The composite's output y is produced by the first child before the second fails, so a
  // premature copy to the outer store would show up.
  const Composite layout{
      {"a"}, {}, {{"a", "y", ""}, {"y", "z", "child two failed"}, {"z", "w", ""}}, {}, {"y"}};
  int runs = 0;
  EXPECT_EQ(run(layout, "y", &runs), "status: child two failed");
  // The failing second child is counted, and the third never starts.
  EXPECT_EQ(runs, 2);
  // Nothing reached the outer store, though the first child had produced y.
  ValueStore store;
  store.values["a"] = Tensor(1, 1, 1.0f);
  int count = 0;
  const Status status = make(layout, &count)->execute(store, 1);
  EXPECT_EQ(status.code(), ErrorCode::INVALID_ARGUMENT);
  std::vector<std::string> names;
  for (const auto& entry : store.values) names.push_back(entry.first);
  EXPECT_THAT(names, UnorderedElementsAre("a"));
}

TEST(CompositeNodeTest, NestedCompositesRunInScopesOfTheirOwn) {
  int runs = 0;
  // The value passes a = 5, x, p, then q = 6, then x2 and result. The inner composite adds the
  // only step, so the outer one just renames on both sides.
  auto inner = make({{"x"}, {{"x", "p"}}, {{"p", "q", ""}}, {{"q", "x2"}}, {"x2"}}, &runs);
  auto outer = make({{"a"}, {{"a", "x"}}, {}, {{"x2", "result"}}, {"result"}}, &runs);
  outer->nodes.push_back(std::move(inner));
  ValueStore store;
  store.values["a"] = Tensor(1, 1, 5.0f);
  ASSERT_TRUE(outer->execute(store, 1).ok());
  EXPECT_EQ(store.values.at("result").get(0, 0), 6.0);
  // Only a and result remain; x, p, q and x2 belong to the inner scopes.
  EXPECT_EQ(store.values.size(), 2u);
}

TEST(CompositeNodeTest, NoOutputsRunsTheChildrenAndWritesNothing) {
  int runs = 0;
  ValueStore store;
  store.values["a"] = Tensor(1, 1, 1.0f);
  ASSERT_TRUE(make({{"a"}, {}, {{"a", "y", ""}}, {}, {}}, &runs)->execute(store, 1).ok());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store.values.size(), 1u);
}

}  // namespace
}  // namespace composite_node_test
