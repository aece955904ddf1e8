/*
 * Runs nodes against operators that the tests register themselves, and checks what a node does
 * around its operator. Executing a node looks the operator up by domain and name, hands over the
 * node's own names and attributes, and returns the operator's status or lets its exception out.
 * The recording operator copies its arguments into a global, which the test reads after the call.
 * Registrations go to the process-wide registry, so they outlive the test that made them.
 */
#include "runtime/ops/operator_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/operator_registry.h"
#include "support/status_matchers.h"

namespace zyvo::rt::impl {
namespace operator_node_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

// What the test operator saw on its last call.
struct Seen {
  int n_rows = -1;
  std::vector<std::string> inputs, outputs;
  std::string attr;
};
Seen g_seen;

// The tests that use these operators call this first, so each of them can run alone or in any
// order. Registering a key again just replaces its function.
void register_test_operators() {
  OperatorRegistry& registry = OperatorRegistry::instance();
  registry.reg("test.node", "Record",
               {[](ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs,
                   const std::unordered_map<std::string, AttrVal>& attrs) {
                 g_seen = {n_rows, inputs, outputs, attrs.at("tag").s};
                 // Only the first output is written, so the test can also tell that the node adds
                 // nothing under its second output name, "x".
                 store.values[outputs.front()] = Tensor(1, 1, 1.0f);
                 return Status(ErrorCode::INVALID_ARGUMENT, "test.node/Record: as returned");
               }});
  registry.reg(
      "test.node", "Throw",
      {[](ValueStore&, int, const std::vector<std::string>&, const std::vector<std::string>&,
          const std::unordered_map<std::string, AttrVal>&) -> Status {
        throw std::runtime_error("thrown by the operator");
      }});
}

std::unique_ptr<OperatorNode> make_node(const std::string& domain, const std::string& op) {
  AttrVal tag;
  tag.kind = AttrKind::STRING;
  tag.s = "t1";
  auto node = std::make_unique<OperatorNode>(
      domain, op, std::unordered_map<std::string, AttrVal>{{"tag", tag}});
  // The names are deliberately out of alphabetical order: a node that sorted them would fail the
  // comparison with what the operator saw.
  node->inputs = {"b", "a", "c"};
  node->outputs = {"y", "x"};
  return node;
}

TEST(OperatorNode, UnknownOperatorNamesDomainAndOperator) {
  register_test_operators();
  struct Case {
    const char* domain;
    const char* op;
    const char* message;
  } cases[] = {
      {"test.other", "Record", "unknown operator: test.other/Record"},
      {"test.node", "record", "unknown operator: test.node/record"},
      {"", "", "unknown operator: /"},
  };
  for (const Case& c : cases) {
    ValueStore store;
    const Status s = make_node(c.domain, c.op)->execute(store, 3);
    EXPECT_THAT(s, StatusIs(ErrorCode::UNKNOWN_OPERATION, c.message)) << c.message;
  }
}

TEST(OperatorNode, PassesItsNamesAndAttributesAndReturnsTheOperatorsStatus) {
  register_test_operators();
  ValueStore store;
  const Status s = make_node("test.node", "Record")->execute(store, 7);
  EXPECT_THAT(s, StatusIs(ErrorCode::INVALID_ARGUMENT, "test.node/Record: as returned"));
  EXPECT_EQ(g_seen.n_rows, 7);
  EXPECT_EQ(g_seen.inputs, std::vector<std::string>({"b", "a", "c"}));
  EXPECT_EQ(g_seen.outputs, std::vector<std::string>({"y", "x"}));
  EXPECT_EQ(g_seen.attr, "t1");
  EXPECT_TRUE(store.has("y"));
  EXPECT_FALSE(store.has("x"));
}

TEST(OperatorNode, LetsTheOperatorsExceptionPass) {
  register_test_operators();
  ValueStore store;
  const auto node = make_node("test.node", "Throw");
  EXPECT_THROW(
      {
        try {
          static_cast<void>(node->execute(store, 1));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "thrown by the operator");
          // Thrown again because EXPECT_THROW must see the exception too; the inner catch is there
          // only to check the message.
          throw;
        }
      },
      std::runtime_error);
}

TEST(OperatorNode, BindsLateSoAnOperatorRegisteredAfterTheNodeIsFound) {
  const auto node = make_node("test.late", "Op");
  ValueStore store;
  // The same node fails here and succeeds after the registration, so neither its construction nor
  // the failed lookup may fix the outcome. No other test in the process may register this key
  // earlier.
  EXPECT_EQ(node->execute(store, 1).code(), ErrorCode::UNKNOWN_OPERATION);
  OperatorRegistry::instance().reg(
      "test.late", "Op",
      {[](ValueStore&, int, const std::vector<std::string>&, const std::vector<std::string>&,
          const std::unordered_map<std::string, AttrVal>&) { return Status(); }});
  EXPECT_TRUE(node->execute(store, 1).ok());
}

}  // namespace
}  // namespace operator_node_test
}  // namespace zyvo::rt::impl
