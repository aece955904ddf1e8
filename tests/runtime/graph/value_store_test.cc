// Value store lookups: own values, then enclosing scopes nearest first, then the constants.
#include "runtime/graph/value_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zyvo::rt::impl {
namespace value_store_test {
namespace {

// Every stored tensor is a single cell holding a number, so reading cell (0, 0) tells which scope
// or constant map answered a lookup. The fixture links three stores by pointer over one constant
// map, and the tests query them from different depths. Two further tests build their own stores
// for a missing name and for absent constants.
Tensor marked(float value) { return Tensor(1, 1, value); }

// A chain grandparent <- parent <- child over a constant map, each scope holding a few names.
class ValueStoreChain : public ::testing::Test {
 protected:
  ValueStoreChain() {
    constants["shared"] = std::make_shared<const Tensor>(marked(100));
    constants["only_constant"] = std::make_shared<const Tensor>(marked(101));
    grandparent.values["shared"] = marked(1);
    grandparent.values["only_grandparent"] = marked(2);
    parent.values["in_parent_and_child"] = marked(3);
    child.values["in_parent_and_child"] = marked(4);
    child.values[""] = marked(5);
  }

  ConstantMap constants;
  // Members are initialised in declaration order, so each store points at one already built. Keep
  // this order: the constants first, then outer stores before inner ones.
  ValueStore grandparent{&constants};
  ValueStore parent{&grandparent};
  ValueStore child{&parent};
};

TEST_F(ValueStoreChain, ResolvesNearestScopeFirstThenConstants) {
  struct Case {
    const char* name;
    const ValueStore* store;
    float expected;
  };
  // The same name can give different answers by starting store: "in_parent_and_child" is 4 from
  // child but 3 from parent, while "only_constant" misses all three value maps and ends at 101.
  const Case cases[] = {
      {"shared", &grandparent, 1},  // value beats constant
      {"shared", &child, 1},
      {"only_grandparent", &child, 2},
      {"in_parent_and_child", &child, 4},
      {"in_parent_and_child", &parent, 3},
      {"only_constant", &child, 101},
      {"", &child, 5},  // the empty name is an ordinary name
  };
  for (const Case& c : cases) {
    const ValueStore& store = *c.store;
    // Stops the test before get, which throws for a missing name.
    ASSERT_TRUE(store.has(c.name)) << "'" << c.name << "'";
    EXPECT_EQ(store.get(c.name).get(0, 0), c.expected) << "'" << c.name << "'";
  }
}

TEST_F(ValueStoreChain, ChildTakesItsParentsConstants) {
  EXPECT_EQ(child.constants, &constants);
  // Equal addresses show that get refers to the shared constant itself, not a copy.
  EXPECT_EQ(&child.get("only_constant"), constants.at("only_constant").get());
}

TEST_F(ValueStoreChain, ParentDoesNotSeeChildValues) {
  EXPECT_FALSE(parent.has(""));
  EXPECT_FALSE(grandparent.has("in_parent_and_child"));
}

TEST_F(ValueStoreChain, WritingHidesOuterValuesAndConstantsInThatStoreOnly) {
  child.values["only_constant"] = marked(7);
  child.values["only_grandparent"] = marked(8);
  EXPECT_EQ(child.get("only_constant").get(0, 0), 7);
  EXPECT_EQ(child.get("only_grandparent").get(0, 0), 8);
  // The write added an entry to child's own map, so parent still reaches the constant 101.
  EXPECT_EQ(parent.get("only_constant").get(0, 0), 101);
  EXPECT_EQ(parent.get("only_grandparent").get(0, 0), 2);
}

TEST(ValueStoreTest, MissingNameThrowsWithItsName) {
  ConstantMap constants;
  constants["c"] = std::make_shared<const Tensor>(marked(1));
  const ValueStore root(&constants);
  const ValueStore nested(&root);
  // A miss must end the same way from the root and from one level down.
  for (const ValueStore* store : {&root, &nested}) {
    EXPECT_FALSE(store->has("nope"));
    EXPECT_EQ(store->find("nope"), nullptr);
    try {
      store->get("nope");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "zyvo: graph value 'nope' not found");
    }
  }
}

TEST(ValueStoreTest, StoreWithoutConstantsOrParentFindsOnlyItsValues) {
  ValueStore alone;
  alone.values["x"] = marked(3);
  EXPECT_TRUE(alone.has("x"));
  EXPECT_FALSE(alone.has("y"));
  const ValueStore child(&alone);
  // The child inherits a null constant map, which lookups must tolerate.
  EXPECT_EQ(child.constants, nullptr);
  EXPECT_EQ(child.get("x").get(0, 0), 3);
}

}  // namespace
}  // namespace value_store_test
}  // namespace zyvo::rt::impl
