// The per-thread visibility of a model's user-defined functions: guards nest last-in, first-out,
// unwind with exceptions, and never leak into another thread.
#include "runtime/graph/user_function.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zyvo::rt::impl {
namespace user_function_test {
namespace {

// Each test puts UserFunctionMap objects in force through scoped guards and reads current() back.
// The checks compare addresses, so a guard must expose the very map it was given, not an equal
// copy. Each map is declared before its guard and so outlives it.
TEST(UserFunctionContextTest, GuardsNestAndRestoreThePreviousMap) {
  const UserFunctionMap outer_map{{"f", UserFunction{{"x"}, nullptr}}};
  const UserFunctionMap inner_map{{"g", UserFunction{{}, nullptr}}};
  ASSERT_EQ(UserFunctionContext::current(), nullptr);
  {
    UserFunctionContext outer(outer_map);
    EXPECT_EQ(UserFunctionContext::current(), &outer_map);
    {
      UserFunctionContext inner(inner_map);
      EXPECT_EQ(UserFunctionContext::current(), &inner_map);
      {
        // The outer map comes into force a second time, so leaving this scope must bring back
        // inner_map, the map in force just before, and not null.
        UserFunctionContext same_again(outer_map);
        EXPECT_EQ(UserFunctionContext::current(), &outer_map);
      }
      EXPECT_EQ(UserFunctionContext::current(), &inner_map);
    }
    EXPECT_EQ(UserFunctionContext::current(), &outer_map);
  }
  EXPECT_EQ(UserFunctionContext::current(), nullptr);
}

TEST(UserFunctionContextTest, AnExceptionLeavingTheScopeRestoresThePreviousMap) {
  // Both maps are empty, so only their addresses tell them apart.
  const UserFunctionMap outer_map;
  const UserFunctionMap inner_map;
  UserFunctionContext outer(outer_map);
  try {
    UserFunctionContext inner(inner_map);
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(UserFunctionContext::current(), &outer_map);
}

TEST(UserFunctionContextTest, VisibilityIsPerThread) {
  const UserFunctionMap here_map;
  const UserFunctionMap there_map;
  UserFunctionContext here(here_map);
  // Starts non-null so that the null check below passes only if the thread really stored null.
  const UserFunctionMap* seen_there_before = &here_map;
  const UserFunctionMap* seen_there_inside = nullptr;
  std::thread other([&] {
    seen_there_before = UserFunctionContext::current();
    UserFunctionContext there(there_map);
    seen_there_inside = UserFunctionContext::current();
  });
  // Joining first makes the thread's writes visible here without a race.
  other.join();
  EXPECT_EQ(seen_there_before, nullptr);
  EXPECT_EQ(seen_there_inside, &there_map);
  EXPECT_EQ(UserFunctionContext::current(), &here_map);
}

}  // namespace
}  // namespace user_function_test
}  // namespace zyvo::rt::impl
