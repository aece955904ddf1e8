/*
 * Runs table-driven checks of check_request, which compares the tensors of a request and the
 * requested output names with what a model declares. Compact rows are expanded into a decoded
 * tensor map plus a list of the inputs as they were sent, and both go into the call with the
 * model's specs. A row expects either an OK status or INVALID_ARGUMENT with an exact message, so
 * the wording of the errors is part of what is tested. The last two tests build their tensors
 * themselves, one to choose element values and the other to leave out the list of inputs as sent.
 */
#include "server/serving/request_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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

// The first dimension counts rows. A width is declared only when the dimensions after it exist and
// are positive, so {-1, 4} fixes 4 columns while {-1}, {} and {-1, 0} leave the width open.
InputSpec declared(const std::string& name, std::vector<int64_t> shape,
                   DataType dtype = DataType::FLOAT32) {
  return InputSpec{name, dtype, std::move(shape)};
}

// One input of a request: its name, type, rows and columns, and the shape it was sent with
// (empty: [rows, cols]).
struct Sent {
  // Table rows fill these fields by position, so reordering them would change or break the rows
  // below: {"x", 4, DataType::FLOAT32, 1, {1, 2, 2}} means 4 columns, 1 row, sent as [1, 2, 2].
  std::string name;
  int cols = 1;
  DataType dtype = DataType::FLOAT32;
  int rows = 2;
  // Changes only the spec of the input as sent; the tensor is still built as rows by cols. The two
  // should agree on the element count, as [1, 2, 2] does with 1 row of 4.
  std::vector<int64_t> shape = {};
};

// The same inputs in two forms. The map is keyed by name, so a name sent twice leaves one tensor
// in it, while the list keeps both entries and their order; a duplicate can be seen only there.
struct Request {
  TensorMap inputs;
  std::vector<InputSpec> sent;
};

Request request(const std::vector<Sent>& inputs) {
  Request r;
  for (const Sent& in : inputs) {
    // A text tensor needs one string per element, hence rows times cols copies of "t". No element
    // values are chosen for the numeric tensors, so tests that depend on values build their own.
    r.inputs[in.name] =
        in.dtype == DataType::STRING
            ? Tensor::from_strings(in.rows, in.cols,
                                   std::vector<std::string>(size_t(in.rows) * in.cols, "t"))
            : Tensor::dense(in.dtype, in.rows, in.cols);
    std::vector<int64_t> shape = in.shape;
    // An input that gives no shape is recorded as two-dimensional: {"x", 4} becomes [2, 4] with
    // the default of 2 rows.
    if (shape.empty()) shape = {in.rows, in.cols};
    r.sent.push_back(InputSpec{in.name, in.dtype, shape});
  }
  return r;
}

// The outputs passed in every check_request call here; a requested output name is valid only if it
// is "label" or "probabilities".
const std::vector<OutputSpec> kOutputs = {{"label", DataType::INT64, {-1, 1}, 0},
                                          {"probabilities", DataType::FLOAT32, {-1, 3}, 0}};

struct Case {
  const char* label;
  std::vector<InputSpec> inputs;  // as the model declares them
  Request request;
  std::string error;  // empty: OK
  // Left empty by rows that request no particular output, and such a request is accepted.
  std::vector<std::string> output_names = {};
};

// Uses EXPECT rather than ASSERT so that one failing row doesn't hide the rest; the trace adds the
// row's label to a failure.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The model name is fixed to "m", which is why the expected messages say model 'm'.
    const zyvo::rt::Status status =
        check_request("m", c.inputs, kOutputs, c.request.inputs, c.request.sent, c.output_names);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.code(), zyvo::rt::ErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.message(), c.error);
    }
  }
}

// The declared width is the product of the dimensions after the first: [-1, 2, 3] gives 6, so 3
// columns are refused. Without a positive width, 7 columns pass. Output names may repeat and come
// in any order, but one unknown name among valid ones fails the request.
TEST(CheckRequest, WidthsAndOutputs) {
  expect_cases({
      {"the declared width", {declared("x", {-1, 4})}, request({{"x", 4}}), ""},
      {"wider",
       {declared("x", {-1, 13})},
       request({{"x", 14}}),
       "input 'x' has 14 columns; model 'm' declares 13"},
      {"narrower",
       {declared("x", {-1, 4})},
       request({{"x", 1}}),
       "input 'x' has 1 column; model 'm' declares 4"},
      {"dimensions after the first multiply",
       {declared("x", {-1, 2, 3})},
       request({{"x", 3}}),
       "input 'x' has 3 columns; model 'm' declares 6"},
      {"a second input by name",
       {declared("a", {-1, 1}), declared("b", {-1, 2})},
       request({{"a", 1}, {"b", 5}}),
       "input 'b' has 5 columns; model 'm' declares 2"},
      {"no width declared: -1", {declared("x", {-1, -1})}, request({{"x", 7}}), ""},
      {"no width declared: 0", {declared("x", {-1, 0})}, request({{"x", 7}}), ""},
      {"no width declared: one dimension", {declared("x", {-1})}, request({{"x", 7}}), ""},
      {"no width declared: no dimension", {declared("x", {})}, request({{"x", 7}}), ""},
      {"declared outputs, repeated",
       {declared("x", {-1, 2})},
       request({{"x", 2}}),
       "",
       {"probabilities", "label", "label"}},
      {"an output the model does not have",
       {declared("x", {-1, 2})},
       request({{"x", 2}}),
       "model 'm' has no output 'nope'",
       {"label", "nope"}},
  });
}

// An undeclared name is reported ahead of a missing input: 'age' with 'cty' complains about 'cty',
// not about the absent 'city'. A lone 'b' with 2 columns is read by name because 'b' is declared,
// so the error is the missing 'a'. Duplicate names and differing row counts are refused even when
// the model declares no inputs, while equal counts of zero pass.
TEST(CheckRequest, NamesAgainstTheDeclaredInputs) {
  const std::vector<InputSpec> two = {declared("a", {-1, 1}), declared("b", {-1, 1})};
  const std::vector<InputSpec> mixed = {declared("age", {-1, 1}),
                                        declared("city", {-1, 1}, DataType::STRING)};
  expect_cases({
      {"every declared input by name", two, request({{"b", 1}, {"a", 1}}), ""},
      {"an undeclared name beside the declared ones", two,
       request({{"a", 1}, {"b", 1}, {"extra", 9}}),
       "model 'm' has no input 'extra'; it declares 'a', 'b'"},
      {"a declared input sent alone is read by its name", two, request({{"b", 2}}),
       "input 'a' is missing; model 'm' declares 'a', 'b'"},
      {"the first declared input alone", two, request({{"a", 1}}),
       "input 'b' is missing; model 'm' declares 'a', 'b'"},
      {"no inputs at all", two, request({}), "input 'a' is missing; model 'm' declares 'a', 'b'"},
      {"a name sent twice", two, request({{"a", 1}, {"b", 1}, {"a", 1}}),
       "input 'a' is sent twice; model 'm' reads each input once"},
      {"a misspelt name beside a declared one", mixed,
       request({{"age", 1}, {"cty", 1, DataType::STRING}}),
       "model 'm' has no input 'cty'; it declares 'age', 'city'"},
      {"rows that differ", two,
       request({{"a", 1, DataType::FLOAT32, 1}, {"b", 1, DataType::FLOAT32, 3}}),
       "input 'a' has 1 row, input 'b' has 3 rows; model 'm' reads its inputs row by row"},
      {"rows that differ the other way", two,
       request({{"a", 1, DataType::FLOAT32, 3}, {"b", 1, DataType::FLOAT32, 1}}),
       "input 'a' has 3 rows, input 'b' has 1 row; model 'm' reads its inputs row by row"},
      {"no rows in each", two,
       request({{"a", 1, DataType::FLOAT32, 0}, {"b", 1, DataType::FLOAT32, 0}}), ""},
      {"a model without declared inputs takes any names",
       {},
       request({{"x", 3}, {"y", 1, DataType::STRING}}),
       ""},
      {"and nothing", {}, request({}), ""},
      {"but each name once",
       {},
       request({{"x", 3}, {"y", 1}, {"x", 3}}),
       "input 'x' is sent twice; model 'm' reads each input once"},
      {"and one row count",
       {},
       request({{"x", 3, DataType::FLOAT32, 2}, {"y", 1, DataType::STRING, 5}}),
       "input 'x' has 2 rows, input 'y' has 5 rows; model 'm' reads its inputs row by row"},
  });
}

// With several declared one-column inputs, a lone tensor under an undeclared name supplies one
// column to each: 'x' with 2 columns serves 'a' and 'b', while 1 or 3 columns fail. Inputs
// declared without a width count as one column. The two models here with a single declared input
// still require its name, even though the width sent matches.
TEST(CheckRequest, TheSingleTensorForm) {
  const std::vector<InputSpec> two = {declared("a", {-1, 1}), declared("b", {-1, 1})};
  expect_cases({
      {"one column for each declared input", two, request({{"x", 2}}), ""},
      {"declared without a width",
       {declared("a", {-1}), declared("b", {})},
       request({{"x", 2}}),
       ""},
      {"more columns than declared inputs", two, request({{"x", 3}}),
       "input 'x' has 3 columns; model 'm' declares 2 inputs, one column each: 'a', 'b'"},
      {"fewer", two, request({{"x", 1}}),
       "input 'x' has 1 column; model 'm' declares 2 inputs, one column each: 'a', 'b'"},
      {"text", two, request({{"x", 2, DataType::STRING}}),
       "input 'x' is text; model 'm' reads FLOAT32"},
      {"an input that declares a wider width",
       {declared("features", {-1, 4})},
       request({{"x", 4}}),
       "model 'm' has no input 'x'; it declares 'features'"},
      {"a text input",
       {declared("text", {-1, 1}, DataType::STRING)},
       request({{"texts", 1, DataType::STRING}}),
       "model 'm' has no input 'texts'; it declares 'text'"},
  });
}

// Types are compared only as text against numeric: INT8 is taken for FLOAT32, and BYTES takes text
// as STRING does. A shape with more dimensions than a declaration of two or more is refused even
// if the columns add up, as [1, 2, 2] does to 4 for [-1, 4]. A lower rank passes when the width
// matches: [2, 4] fits [-1, 2, 2]. A one-dimensional declaration puts no limit on the rank.
TEST(CheckRequest, TypesAndRanksAgainstTheDeclaration) {
  expect_cases({
      {"text for a numeric input",
       {declared("x", {-1, 4})},
       request({{"x", 4, DataType::STRING}}),
       "input 'x' is text; model 'm' reads FLOAT32"},
      {"text for a BOOL input",
       {declared("x", {-1, 1}, DataType::BOOL)},
       request({{"x", 1, DataType::STRING}}),
       "input 'x' is text; model 'm' reads BOOL"},
      {"numbers for a STRING input",
       {declared("city", {-1, 1}, DataType::STRING)},
       request({{"city", 1}}),
       "input 'city' is numeric; model 'm' reads STRING"},
      {"integers for a BYTES input",
       {declared("city", {-1, 1}, DataType::BYTES)},
       request({{"city", 1, DataType::INT64}}),
       "input 'city' is numeric; model 'm' reads BYTES"},
      {"text for a BYTES input",
       {declared("s", {-1, 1}, DataType::BYTES)},
       request({{"s", 1, DataType::STRING}}),
       ""},
      {"another numeric type", {declared("x", {-1, 1})}, request({{"x", 1, DataType::INT8}}), ""},
      {"no declared type takes either",
       {declared("x", {-1, 1}, DataType::UNSPECIFIED)},
       request({{"x", 1, DataType::STRING}}),
       ""},
      {"a DATE input is not compared",
       {declared("x", {-1, 1}, DataType::DATE)},
       request({{"x", 1, DataType::STRING}}),
       ""},
      {"[1, 2, 2] for [-1, 4]",
       {declared("x", {-1, 4})},
       request({{"x", 4, DataType::FLOAT32, 1, {1, 2, 2}}}),
       "input 'x' has shape [1, 2, 2]; model 'm' declares [-1, 4]"},
      {"[1, 1, 4] for [-1, 4]",
       {declared("x", {-1, 4})},
       request({{"x", 4, DataType::FLOAT32, 1, {1, 1, 4}}}),
       "input 'x' has shape [1, 1, 4]; model 'm' declares [-1, 4]"},
      {"a one-dimensional shape",
       {declared("x", {-1, 1})},
       request({{"x", 1, DataType::FLOAT32, 3, {3}}}),
       ""},
      {"no dimension", {declared("x", {-1, 1})}, request({{"x", 1, DataType::FLOAT32, 1, {}}}), ""},
      {"the declared rank",
       {declared("x", {-1, 2, 2})},
       request({{"x", 4, DataType::FLOAT32, 1, {1, 2, 2}}}),
       ""},
      {"a lower rank than declared", {declared("x", {-1, 2, 2})}, request({{"x", 4}}), ""},
      {"more dimensions than a one-dimensional declaration",
       {declared("x", {-1})},
       request({{"x", 4, DataType::FLOAT32, 1, {1, 2, 2}}}),
       ""},
  });
}

// Numeric inputs reach the model as FLOAT32: a finite FP64 element beyond its range is refused
// wherever the input is read (by name, as the single tensor, by a model that declares none),
// while what rounds to a float within it, the infinities and NaN are taken.
TEST(CheckRequest, Float64ElementsBeyondFloat32) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The shared end of the messages; the number is the largest finite float written with double
  // precision. A double up to about 3.40282357e38 still rounds to it, so 3.4028235e38 is taken and
  // 3.4028236e38 refused.
  const std::string beyond =
      "; model 'm' reads FLOAT32, which takes numbers up to "
      "3.4028234663852886e+38 in magnitude";
  struct RangeCase {
    const char* label;
    std::vector<InputSpec> declared;
    // The name the tensor is sent under; "t" is not declared by the model, which selects the
    // single-tensor reading.
    std::string name;
    std::vector<double> values;  // one row, or a 1 x 1 tensor for one value
    std::string error;
  };
  const std::vector<InputSpec> x4 = {declared("x", {-1, 4})};
  // 'b' declares FLOAT64 and is fed by column 1 of the lone tensor, yet 1e39 there is still
  // refused: the limit doesn't depend on the declared type.
  const std::vector<InputSpec> ab = {declared("a", {-1, 1}),
                                     declared("b", {-1, 1}, DataType::FLOAT64)};
  const std::vector<RangeCase> cases = {
      {"1e300", x4, "x", {1, 2, 1e300, 4}, "input 'x' element 2 is 1e+300" + beyond},
      {"-1e300", x4, "x", {-1e300, 2, 3, 4}, "input 'x' element 0 is -1e+300" + beyond},
      {"just beyond the largest float",
       x4,
       "x",
       {1, 2, 3, 3.4028236e38},
       "input 'x' element 3 is 3.4028236e+38" + beyond},
      {"rounds down to the largest float", x4, "x", {3.4028235e38, -3.4028235e38, 1e-300, 0}, ""},
      {"infinities and NaN", x4, "x", {kInf, -kInf, std::nan(""), 0}, ""},
      {"one element",
       {declared("x", {-1, 1})},
       "x",
       {1e39},
       "input 'x' element 0 is 1e+39" + beyond},
      {"the single tensor, into a declared FLOAT64",
       ab,
       "t",
       {1, 1e39},
       "input 't' element 1 is 1e+39" + beyond},
      {"a model that declares no inputs",
       {},
       "x",
       {1, 2, -1e39},
       "input 'x' element 2 is -1e+39" + beyond},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const int cols = static_cast<int>(c.values.size());
    // from_raw takes bytes, so the doubles are copied in their in-memory form; the buffer is sized
    // in bytes, not elements, and four values need four times sizeof(double).
    std::vector<unsigned char> bytes(c.values.size() * sizeof(double));
    std::memcpy(bytes.data(), c.values.data(), bytes.size());
    TensorMap inputs;
    inputs[c.name] = Tensor::from_raw(DataType::FLOAT64, 1, cols, std::move(bytes));
    const std::vector<InputSpec> sent = {InputSpec{c.name, DataType::FLOAT64, {1, cols}}};
    const zyvo::rt::Status status = check_request("m", c.declared, kOutputs, inputs, sent, {});
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.code(), zyvo::rt::ErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.message(), c.error);
    }
  }
}

// A caller that does not say how the inputs were sent has them checked as decoded.
TEST(CheckRequest, WithoutTheInputsAsSent) {
  TensorMap inputs;
  inputs["a"] = Tensor::dense(DataType::FLOAT32, 1, 1);
  // The request now has an undeclared 'extra' and also lacks 'b'; the message expected below shows
  // that the unknown name is reported first.
  inputs["extra"] = Tensor::dense(DataType::FLOAT32, 1, 1);
  const std::vector<InputSpec> two = {declared("a", {-1, 1}), declared("b", {-1, 1})};
  const zyvo::rt::Status status = check_request("m", two, kOutputs, inputs, {}, {});
  EXPECT_EQ(status.message(), "model 'm' has no input 'extra'; it declares 'a', 'b'");
  // The unknown name has to go, or its error would come before the row count check. With 'b' added
  // at 2 rows against 1 for 'a', the names match and only the rows differ.
  inputs.erase("extra");
  inputs["b"] = Tensor::dense(DataType::FLOAT32, 2, 1);
  EXPECT_EQ(check_request("m", two, kOutputs, inputs, {}, {}).message(),
            "input 'a' has 1 row, input 'b' has 2 rows; model 'm' reads its inputs row by row");
}

}  // namespace
}  // namespace request_checks_test
}  // namespace zyvo_server
