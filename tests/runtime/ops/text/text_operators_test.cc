// The "zyvo.text" family as a whole: a model file that chains cleaning, tokenizing, stop words,
// n-grams, counting and weighting into a core operator, loaded, verified and run on a STRING
// request through zyvo::rt::Model.
#include "runtime/ops/text/text_operators.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/api/model.h"
#include "support/text_op_cases.h"

namespace zyvo::rt::impl {
namespace text_operators_test {
namespace {

using namespace ::zyvo::rt::impl::testing;

TEST(TextOperators, ChainedInAModelFileTheyLoadVerifyAndPredict) {
  auto loaded =
      Model::load(std::string(ZYVO_FIXTURE_DIR) + "/text/text_pipeline.zyvo", LoadOptions{});
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  TensorMap inputs;
  // "the cat cat sat" less "the", then the n-grams: cat, cat, sat | cat cat, cat sat.
  inputs["text"] = text_column({"The cat; CAT sat", "", "sat\tthe\vcat"});
  auto result = loaded.value()->predict(inputs, {});
  ASSERT_TRUE(result.ok()) << result.message();
  const Tensor& features = result.value().at("features");
  EXPECT_EQ(features.dtype, DataType::FLOAT32);
  ASSERT_EQ(features.rows, 3);
  // Row 0: cat 2, sat 1, the 0, "cat sat" 1, "the cat" 0, dog 0.
  // Row 2: the tab and \v become spaces, "the" goes: sat, cat | "sat cat", in no column.
  expect_elements(features, {2, 0.5, 0, 1.5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0.5, 0, 0, 0, 0},
                  "features");
}

}  // namespace
}  // namespace text_operators_test
}  // namespace zyvo::rt::impl
