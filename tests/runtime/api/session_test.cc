/*
 * Checks how a session keeps bound inputs, requested output names and the results of its last run
 * apart from one another. The fixture loads a small model and opens a session on it; tests bind
 * one-row tensors, run, then read values back through the stored results, which a later successful
 * run replaces and a failed one leaves alone. The last test needs no fixture, since it covers a
 * session that was never given a model.
 */
#include "runtime/api/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/api/model.h"
#include "support/status_matchers.h"

namespace session_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using zyvo::rt::ErrorCode;
using zyvo::rt::LoadOptions;
using zyvo::rt::Model;
using zyvo::rt::Session;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

// Keys come in the map's own iteration order, so callers expecting two names compare them
// unordered.
std::vector<std::string> keys_of(const TensorMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// concat_gather: inputs a (2 columns) and b (1 column); outputs picked = (b0, a0) and offsets.
class SessionTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test dereferences a null model or
  // session.
  void SetUp() override {
    auto loaded =
        Model::load(std::string(ZYVO_FIXTURE_DIR) + "/loader/concat_gather.zyvo", LoadOptions{});
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    model = std::move(loaded).value();
    session = model->create_session();
  }

  void bind_row(float a0, float a1, float b0) {
    session->bind_input("a", Tensor::from_floats(1, 2, {a0, a1}));
    session->bind_input("b", Tensor::from_floats(1, 1, {b0}));
  }

  // Reads row 0 of the last results, so a run must come first; a missing output records a failure
  // and yields -1, which no test expects.
  float picked(int column) {
    auto tensor = session->get_output("picked");
    EXPECT_TRUE(tensor.ok()) << tensor.message();
    return tensor.ok() ? static_cast<float>(tensor.value().get(0, column)) : -1.0f;
  }

  // Members are destroyed in reverse order, so the session goes before the model that created it.
  std::unique_ptr<Model> model;
  std::unique_ptr<Session> session;
};

TEST_F(SessionTest, FreshSessionRunsToAnEmptyResult) {
  EXPECT_TRUE(session->run().ok());
  EXPECT_TRUE(session->results().empty());
}

TEST_F(SessionTest, BoundOutputsNameTheResultsAndAreNeverTouched) {
  bind_row(1, 2, 3);
  // The filler 8 differs from the expected 3 and 1, so the values read back can only come from the
  // run.
  session->bind_output("picked", Tensor(2, 2, 8.0f));
  ASSERT_TRUE(session->run().ok());
  EXPECT_THAT(keys_of(session->results()), ElementsAre("picked"));
  EXPECT_EQ(picked(0), 3.0f);
  EXPECT_EQ(picked(1), 1.0f);

  session->clear_outputs();
  ASSERT_TRUE(session->run().ok());
  EXPECT_THAT(keys_of(session->results()), UnorderedElementsAre("picked", "offsets"));
}

TEST_F(SessionTest, RebindingAnInputKeepsTheLatestTensor) {
  bind_row(1, 2, 3);
  session->bind_input("b", Tensor::from_floats(1, 1, {30}));
  ASSERT_TRUE(session->run().ok());
  EXPECT_EQ(picked(0), 30.0f);
}

TEST_F(SessionTest, FailedRunKeepsTheLastResults) {
  bind_row(1, 2, 3);
  ASSERT_TRUE(session->run().ok());
  session->clear_inputs();
  // A session with nothing bound runs successfully, as the first test shows; binding unrelated
  // names is what brings out the missing-input error.
  session->bind_input("unrelated", Tensor(1, 1, 0.0f));
  session->bind_input("other", Tensor(1, 1, 0.0f));
  const zyvo::rt::Status status = session->run();
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status, StatusIs(ErrorCode::RUNTIME_ERROR, "predict: missing input 'a'"));
  EXPECT_EQ(picked(0), 3.0f);
}

TEST_F(SessionTest, GetOutputOfAnAbsentName) {
  bind_row(1, 2, 3);
  ASSERT_TRUE(session->run().ok());
  const auto missing = session->get_output("absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing, StatusIs(ErrorCode::OUTPUT_NOT_FOUND,
                                "zyvo: output 'absent' not found in last run results"));

  // Taking the results empties the session, so even "picked", present a moment ago, is then
  // reported as not found.
  const TensorMap taken = session->take_results();
  EXPECT_THAT(keys_of(taken), UnorderedElementsAre("picked", "offsets"));
  EXPECT_TRUE(session->results().empty());
  EXPECT_EQ(session->get_output("picked").status().code(), ErrorCode::OUTPUT_NOT_FOUND);
}

TEST_F(SessionTest, RunWithInputsLeavesTheBindingsAlone) {
  bind_row(1, 2, 3);
  const TensorMap other{{"a", Tensor::from_floats(1, 2, {4, 5})},
                        {"b", Tensor::from_floats(1, 1, {6})}};
  ASSERT_TRUE(session->run_with_inputs(other).ok());
  EXPECT_EQ(picked(0), 6.0f);
  // The bound b0 of 3 replaces the 6 from the passed inputs, showing that those were never stored
  // as bindings.
  ASSERT_TRUE(session->run().ok());
  EXPECT_EQ(picked(0), 3.0f);
}

TEST_F(SessionTest, WidthsAreTheExecutorsOwn) {
  // The executor counts its declared inputs; the model handle sums the declared widths.
  EXPECT_EQ(model->num_inputs(), 3);
  EXPECT_EQ(session->num_inputs(), 2);
  EXPECT_EQ(session->num_outputs(), 5);
}

TEST(SessionWithoutModelTest, RunsFailInsteadOfCrashing) {
  Session session;
  EXPECT_EQ(session.run().message(), "zyvo: session has no model");
  EXPECT_EQ(session.run_with_inputs(TensorMap{}).message(), "zyvo: session has no model");
  EXPECT_EQ(session.num_inputs(), 0);
  EXPECT_EQ(session.num_outputs(), 0);
}

}  // namespace
}  // namespace session_test
