#include "server/serving/request_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyvo_server {
namespace request_checks_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::InputSpec;
using zyvo::rt::OutputSpec;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

InputSpec declared(const std::string& name, std::vector<int64_t> shape) {
  return InputSpec{name, DataType::FLOAT32, std::move(shape)};
}

TensorMap tensors(const std::vector<std::pair<std::string, int>>& names_and_columns) {
  TensorMap map;
  for (const auto& [name, cols] : names_and_columns)
    map[name] = Tensor::dense(DataType::FLOAT32, 2, cols);
  return map;
}

TEST(CheckRequest, WidthsAndOutputsAgainstTheModel) {
  struct Case {
    const char* label;
    std::vector<InputSpec> inputs;
    TensorMap request;
    std::vector<std::string> output_names;
    std::string error;  // empty: OK
  };
  const std::vector<OutputSpec> outputs = {{"label", DataType::INT64, {-1, 1}, 0},
                                           {"probabilities", DataType::FLOAT32, {-1, 3}, 0}};
  const std::vector<Case> cases = {
      {"the declared width", {declared("x", {-1, 4})}, tensors({{"x", 4}}), {}, ""},
      {"wider",
       {declared("x", {-1, 13})},
       tensors({{"x", 14}}),
       {},
       "input 'x' has 14 columns; model 'm' declares 13"},
      {"narrower",
       {declared("x", {-1, 4})},
       tensors({{"x", 3}}),
       {},
       "input 'x' has 3 columns; model 'm' declares 4"},
      {"dimensions after the first multiply",
       {declared("x", {-1, 2, 3})},
       tensors({{"x", 3}}),
       {},
       "input 'x' has 3 columns; model 'm' declares 6"},
      {"a second input by name",
       {declared("a", {-1, 1}), declared("b", {-1, 2})},
       tensors({{"a", 1}, {"b", 5}}),
       {},
       "input 'b' has 5 columns; model 'm' declares 2"},
      {"no width declared: -1", {declared("x", {-1, -1})}, tensors({{"x", 7}}), {}, ""},
      {"no width declared: 0", {declared("x", {-1, 0})}, tensors({{"x", 7}}), {}, ""},
      {"no width declared: one dimension", {declared("x", {-1})}, tensors({{"x", 7}}), {}, ""},
      {"no width declared: no dimension", {declared("x", {})}, tensors({{"x", 7}}), {}, ""},
      {"the single-tensor form feeds the one declared input",
       {declared("features", {-1, 4})},
       tensors({{"x", 3}}),
       {},
       "input 'x' has 3 columns; model 'm' declares 4"},
      {"the single-tensor form over several declared inputs",
       {declared("a", {-1, 1}), declared("b", {-1, 1})},
       tensors({{"x", 2}}),
       {},
       ""},
      {"an input the model does not declare",
       {declared("x", {-1, 2})},
       tensors({{"x", 2}, {"extra", 9}}),
       {},
       ""},
      {"declared outputs, repeated",
       {declared("x", {-1, 2})},
       tensors({{"x", 2}}),
       {"probabilities", "label", "label"},
       ""},
      {"an output the model does not have",
       {declared("x", {-1, 2})},
       tensors({{"x", 2}}),
       {"label", "nope"},
       "model 'm' has no output 'nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const zyvo::rt::Status status =
        check_request("m", c.inputs, outputs, c.request, c.output_names);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.code(), zyvo::rt::ErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace request_checks_test
}  // namespace zyvo_server
