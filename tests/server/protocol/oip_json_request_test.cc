/*
 * Feeds JSON inference request bodies to the decoder and compares the tensors, the refusal
 * messages and the handed-over request fields with what is expected. The main test walks a table
 * of bodies through three readings (from a copy, in place, and by the two-pass reading alone) and
 * holds them to one answer, with successful results going through a shared tensor comparison. The
 * later tests drop the table: they compare the fields text of the default and two-pass readings,
 * alternate large and small bodies on one thread, decode large bodies on four threads, and read
 * 64-bit integers from raw storage. Several assertions guard the reads that follow them, so their
 * order matters.
 */
#include "server/protocol/oip_json_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/protocol/oip_codec.h"
#include "support/status_matchers.h"

namespace oip_json_request_test {
namespace {

using ::zyvo::rt::testing::StatusIs;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo_server::OipCodec;

// One expected tensor: numeric elements as Tensor::get reads them, or the string list.
struct Want {
  // Key looked up in the decoded map, after JSON escapes are resolved: a body that spells it a\"b
  // is looked up as a"b. Names within one case must differ, since the map holds one tensor per
  // name and its size is compared with the number of entries here.
  std::string name;
  // The type the tensor is stored as, which is not always the declared one: FP16 is wanted as
  // FLOAT32 and BYTES as STRING.
  DataType dtype;
  // First dimension of the declared shape, or 1 when the shape is []. A -1 here is filled from the
  // data: [-1,2] with six elements gives 3 rows, while five elements are refused because they are
  // no multiple of 2.
  int rows;
  // Product of the dimensions after the first, so [2] gives 2 x 1 and [2,3,2] gives 2 x 6. A -1 as
  // the last of two dimensions is filled: [3,-1] with six elements gives 6 / 3 = 2. With a third
  // dimension behind it the -1 is left out of the product, so [2,-1,3] needs 2 * 3 = 6 elements.
  // For [-1,-1] the rows take the whole count and the columns become 1.
  int cols;
  // Row-major, rows * cols of them, and left empty for strings. They hold the value after rounding
  // to the declared type, not the decimal in the body: FP32 16777217 is wanted as 16777216. For
  // FP16, 1.00048828125 lies halfway between the halves 1.0 and 1.0009765625 and goes to the even
  // one, 1.0, whereas 1.00048828125000000000001 must go up to 1.0009765625, although both decimals
  // read to the same double.
  std::vector<double> values;
  std::vector<std::string> strings;
};

// One row of the table. A case with an error leaves `want` empty, as it is not looked at then. A
// case with neither error nor tensors is meaningful too: it demands that decoding succeeds with an
// empty map, as for "inputs":[].
struct Case {
  // Shown through SCOPED_TRACE when a check fails, which is how a failing row is found in a table
  // this long.
  const char* label;
  // Handed over byte for byte, so it may be empty, cut short or not valid UTF-8.
  std::string body;
  // The message expected together with INVALID_ARGUMENT. Element numbers in it count from 0
  // through the nesting in row-major order: in [[1,2],[3,{"a":[1]}]] the object is element 3.
  std::string error;  // empty: decoding succeeds with exactly `want`
  std::vector<Want> want;
};

// Wanted for both null and NaN in floating-point data. It compares unequal even to itself, so a
// plain == can't check it; expect_tensor tests it with isnan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// Negated in the table for -Infinity. These literals are accepted in floating-point data but
// refused for integers and booleans.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Common tail of the FP32 refusals; the number is the largest finite float. Cases that put text in
// front of it wrap that text in std::string first, because two C strings cannot be joined with +.
constexpr const char* kTakesFloats = "FP32 takes numbers up to 3.4028234663852886e+38 in magnitude";

// Wraps raw member text in one input object inside "inputs". The text is pasted in unchecked, so
// callers can repeat keys or leave literals malformed on purpose; an empty string gives
// {"inputs":[{}]}, an input with no members at all.
std::string one_input(const std::string& members) { return R"({"inputs":[{)" + members + "}]}"; }

// Puts `leaf` inside `depth` arrays: nested(3, "1") is [[[1]]]. The depth must not be negative,
// since it becomes an unsigned string length. When used as "data", the root object, the inputs
// array and the input object add three more levels around it, which count towards what the parser
// has to descend.
std::string nested(int depth, const std::string& leaf) {
  return std::string(depth, '[') + leaf + std::string(depth, ']');
}

// Compares type, shape, layout and then every element. An ASSERT that fails here returns from this
// function alone, so the caller goes on to its next tensor; the SCOPED_TRACE tells which one the
// failure belongs to.
void expect_tensor(const Want& want, const Tensor& t) {
  SCOPED_TRACE(want.name);
  EXPECT_EQ(t.dtype, want.dtype);
  ASSERT_EQ(t.rows, want.rows);
  ASSERT_EQ(t.cols, want.cols);
  // Strings live in their own list and take no bytes in the numeric store, so they are compared
  // whole and the function returns before the element loop, which reads numbers. A single string
  // is still expected as DENSE, unlike a single number.
  if (want.dtype == DataType::STRING) {
    EXPECT_EQ(t.layout, TensorLayout::DENSE);
    EXPECT_EQ(t.store.nbytes, 0u);
    EXPECT_EQ(t.str_data(), want.strings);
    return;
  }
  // A 1 x 1 numeric tensor is expected as SCALAR, however its shape was written ([] or [1]).
  // Everything else is DENSE, including tensors without elements such as 0 x 4.
  EXPECT_EQ(t.layout,
            want.rows == 1 && want.cols == 1 ? TensorLayout::SCALAR : TensorLayout::DENSE);
  // Checks the table row itself: a `values` list of the wrong length would let the loop below
  // index past its end. The cast comes before the product so that it is computed in size_t and
  // matches the type of size().
  ASSERT_EQ(want.values.size(), static_cast<size_t>(want.rows) * want.cols);
  // The byte count is compared for dense tensors alone. A 2 x 2 FLOAT32 tensor must hold 4
  // elements of elem_size bytes; a tensor of no elements must hold 0.
  if (t.layout == TensorLayout::DENSE) {
    EXPECT_EQ(t.store.nbytes, want.values.size() * Tensor::elem_size(want.dtype));
  }
  // Runs zero times when either dimension is 0, so for empty tensors the checks above are the
  // whole comparison.
  for (int r = 0; r < want.rows; ++r) {
    for (int c = 0; c < want.cols; ++c) {
      // NaN matches NaN, and zero only a zero of its sign.
      const double got = t.get(r, c);
      // Row-major position: with 6 columns, row 1 and column 2 read values[1 * 6 + 2], the ninth
      // value.
      const double expected = want.values[r * want.cols + c];
      // The sign test is needed because -0.0 == 0.0 holds, and the FP16 case with -0.0 would
      // otherwise pass after losing its sign. When just one side is NaN both branches come out
      // false, so a NaN in place of a number fails, and so does a number in place of a NaN.
      EXPECT_TRUE(std::isnan(got) ? std::isnan(expected)
                                  : got == expected && std::signbit(got) == std::signbit(expected))
          << "element " << r << "," << c << ": " << got << ", expected " << expected;
    }
  }
}

// Table-driven: a new rule of the decoder is covered by adding a row, which then runs through all
// three readings. Refusal rows pin down the message as well as the code, so rewording a message in
// the decoder means changing its rows here.
TEST(OipJsonRequest, DecodesBodiesAndRefusesBadOnes) {
  // The three bytes of the UTF-8 byte-order mark. One case puts them ahead of an otherwise
  // ordinary body and expects the decoder to step over them.
  const std::string kBom = "\xEF\xBB\xBF";
  // Several rows fix which of two problems is reported. A repeated key beats a bad value:
  // "data":[300] for INT8 followed by a second "data" is refused for the duplicate. A bad element
  // beats a wrong count: [1,"2"] for shape [1] names element 1, not the two elements. A shape too
  // large is refused even when a later 0 would leave it without elements, as in [1,65536,65536,0].
  // Missing data is accepted solely where the shape holds no elements, as in [0,4].
  const std::vector<Case> cases = {
      // Structure of the body.
      {"empty body", "", "invalid JSON body", {}},
      {"unclosed string", R"({"inputs":")", "invalid JSON body", {}},
      {"invalid UTF-8", "{\"inputs\":[],\"x\":\"\xFF\"}", "invalid JSON body", {}},
      {"root is an array", "[]", "missing 'inputs' field", {}},
      {"no inputs", R"({"outputs":[]})", "missing 'inputs' field", {}},
      {"inputs not an array", R"({"inputs":{}})", "'inputs' must be an array", {}},
      {"inputs null", R"({"inputs":null})", "'inputs' must be an array", {}},
      {"content after the root", R"({"inputs":[]} {})", "invalid JSON body", {}},
      {"two bodies back to back", R"({"inputs":[]}{"inputs":[]})", "invalid JSON body", {}},
      {"trailing garbage", R"({"inputs":[]}x)", "invalid JSON body", {}},
      {"a truncated body",
       R"({"inputs":[{"name":"x","datatype":"FP32","shape":[1],"data":[1]}])",
       "invalid JSON body",
       {}},
      {"a body cut inside the data",
       R"({"inputs":[{"name":"x","datatype":"FP32","shape":[2],"data":[1,)",
       "invalid JSON body",
       {}},
      {"a truncated root of another type", "[1,2", "invalid JSON body", {}},
      {"empty inputs", R"({"inputs":[]})", "", {}},
      {"byte-order mark",
       kBom + one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[2])"),
       "",
       {{"x", DataType::FLOAT32, 1, 1, {2}, {}}}},
      {"two inputs members", R"({"inputs":[],"inputs":[1]})", "duplicate key 'inputs'", {}},
      {"input not an object", R"({"inputs":[[]]})", "each input must be an object", {}},
      // Members of an input.
      {"empty input", one_input(""), "input missing 'name'", {}},
      {"name not a string",
       one_input(R"("name":1,"datatype":"FP32","shape":[1])"),
       "input missing 'name'",
       {}},
      {"no datatype", one_input(R"("name":"x","shape":[1])"), "input 'x' missing 'datatype'", {}},
      {"datatype not a string",
       one_input(R"("name":"x","datatype":11,"shape":[1])"),
       "input 'x' missing 'datatype'",
       {}},
      {"lower-case datatype",
       one_input(R"("name":"x","datatype":"fp32","shape":[1])"),
       "unknown datatype 'fp32'",
       {}},
      {"no shape", one_input(R"("name":"x","datatype":"FP32")"), "input 'x' missing 'shape'", {}},
      {"shape a string",
       one_input(R"("name":"x","datatype":"FP32","shape":"2")"),
       "input 'x' missing 'shape'",
       {}},
      {"fractional shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[2.0])"),
       "shape must be integer array",
       {}},
      {"exponent in shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[1e2])"),
       "shape must be integer array",
       {}},
      {"shape beyond 64 bits",
       one_input(R"("name":"x","datatype":"FP32","shape":[9223372036854775808])"),
       "shape must be integer array",
       {}},
      {"members in any order, escapes resolved",
       one_input(
           R"("data":[1,2],"shape":[2],"extra":{"a":1},"datatype":"INT32","n\u0061me":"a\"b")"),
       "",
       {{"a\"b", DataType::INT32, 2, 1, {1, 2}, {}}}},
      // Keys repeated in an object: the first repeated one is named, with its input.
      {"repeated members after the data",
       one_input(
           R"("name":"x","data":[5],"shape":[1],"datatype":"INT64","name":"y","shape":[2],"data":[6,7])"),
       "duplicate key 'name' in input 'x'",
       {}},
      {"a repeated member before the data",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"shape":[1],"data":[1])"),
       "duplicate key 'shape' in input 'x'",
       {}},
      {"a repeated data, whatever the first one holds",
       one_input(R"("name":"x","datatype":"INT8","shape":[1],"data":[300],"data":[1])"),
       "duplicate key 'data' in input 'x'",
       {}},
      {"a repeated member named before the name",
       one_input(R"("data":[1],"data":[1],"datatype":"FP32","shape":[1],"name":"late")"),
       "duplicate key 'data' in input 'late'",
       {}},
      {"a repeated member of an input without a name",
       one_input(R"("datatype":"FP32","datatype":"FP32","shape":[1],"data":[1])"),
       "duplicate key 'datatype' in an input",
       {}},
      {"the same key, escaped once",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[1],"shape":[1])"),
       "duplicate key 'shape' in input 'x'",
       {}},
      {"a key repeated deep in an input's parameters",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[1],)"
                 R"("parameters":{"a":[{"b":1},{"b":2,"c":{"d":1,"d":2}}]})"),
       "duplicate key 'd' in input 'x'",
       {}},
      {"a repeated key among many",
       R"({"parameters":{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k3":3},"inputs":[]})",
       "duplicate key 'k3' in 'parameters'",
       {}},
      {"many keys, none repeated",
       R"({"parameters":{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k11":{"k0":0}},"inputs":[]})",
       "",
       {}},
      {"a long repeated key, cut at a character",
       R"({"inputs":[],")" + std::string(63, 'k') + "Ã©" + R"(":1,")" + std::string(63, 'k') +
           "Ã©" + R"(":2})",
       "duplicate key '" + std::string(63, 'k') + "...'",
       {}},
      {"a repeated key in the outputs",
       R"({"inputs":[],"outputs":[{"name":"a"},{"name":"b","name":"c"}]})",
       "duplicate key 'name' in 'outputs'",
       {}},
      {"the same key in different objects",
       R"({"id":"r","inputs":[],"outputs":[{"name":"a","parameters":{"name":1}},{"name":"b"}]})",
       "",
       {}},
      {"data between the datatype and the shape",
       one_input(R"("name":"x","datatype":"FP32","data":[1,2],"shape":[2])"),
       "",
       {{"x", DataType::FLOAT32, 2, 1, {1, 2}, {}}}},
      {"an input with data first after one with data last",
       R"({"inputs":[{"name":"a","datatype":"FP32","shape":[1],"data":[1]},)"
       R"({"data":[2,3],"name":"b","datatype":"INT32","shape":[2]}]})",
       "",
       {{"a", DataType::FLOAT32, 1, 1, {1}, {}}, {"b", DataType::INT32, 2, 1, {2, 3}, {}}}},
      {"a bad input after a good one",
       R"({"inputs":[{"name":"a","datatype":"FP32","shape":[1],"data":[1]},)"
       R"({"name":"b","datatype":"FP99","shape":[1],"data":[2]}]})",
       "unknown datatype 'FP99'",
       {}},
      {"a scalar member after the data, skipped unread",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[1],"k":tru)"),
       "",
       {{"x", DataType::FLOAT32, 1, 1, {1}, {}}}},
      {"content after the root once the inputs are decoded",
       R"({"inputs":[{"name":"x","datatype":"FP32","shape":[1],"data":[1]}]}])",
       "invalid JSON body",
       {}},
      {"malformed members after the first data, read by skipping",
       one_input(R"("datatype":"INT64","shape":[-1,3],"name":"i","data":[0,-923],"data":[tr],)"
                 R"("data"::[-1e,false]ue,false])"),
       "invalid JSON body",
       {}},
      {"later input of a name wins",
       R"({"inputs":[{"name":"x","datatype":"FP32","shape":[1],"data":[1]},)"
       R"({"name":"x","datatype":"INT64","shape":[2],"data":[3,4]}]})",
       "",
       {{"x", DataType::INT64, 2, 1, {3, 4}, {}}}},
      // Shape rule and -1 fill.
      {"no dimensions",
       one_input(R"("name":"x","datatype":"INT64","shape":[],"data":[7])"),
       "",
       {{"x", DataType::INT64, 1, 1, {7}, {}}}},
      {"three dimensions",
       one_input(
           R"("name":"x","datatype":"UINT8","shape":[2,3,2],"data":[0,1,2,3,4,5,6,7,8,9,10,11])"),
       "",
       {{"x", DataType::UINT8, 2, 6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}}}},
      {"-1 after the second place is skipped",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,-1,3],"data":[1,2,3])"),
       "",
       {{"x", DataType::FLOAT32, 1, 3, {1, 2, 3}, {}}}},
      {"-1 rows that do not divide the count",
       one_input(R"("name":"x","datatype":"FP32","shape":[-1,2],"data":[1,2,3,4,5])"),
       "input 'x' has 5 elements, shape [-1, 2] needs a multiple of 2",
       {}},
      {"-1 columns that do not divide the count",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,-1,3],"data":[1,2,3,4])"),
       "input 'x' has 4 elements, shape [2, -1, 3] needs 6",
       {}},
      {"-1 rows and columns",
       one_input(R"("name":"x","datatype":"FP32","shape":[-1,-1],"data":[1,2,3,4,5])"),
       "",
       {{"x", DataType::FLOAT32, 5, 1, {1, 2, 3, 4, 5}, {}}}},
      {"-1 columns",
       one_input(R"("name":"x","datatype":"FP64","shape":[3,-1],"data":[1,2,3,4,5,6])"),
       "",
       {{"x", DataType::FLOAT64, 3, 2, {1, 2, 3, 4, 5, 6}, {}}}},
      {"-1 filled from empty data",
       one_input(R"("name":"x","datatype":"FP32","shape":[-1,2],"data":[])"),
       "",
       {{"x", DataType::FLOAT32, 0, 2, {}, {}}}},
      {"short data",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,2],"data":[1,2,3])"),
       "input 'x' has 3 elements, shape [2, 2] needs 4",
       {}},
      {"long data",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[1,2])"),
       "input 'x' has 2 elements, shape [1] needs 1",
       {}},
      {"empty data for a shape with elements",
       one_input(R"("name":"x","datatype":"FP32","shape":[],"data":[])"),
       "input 'x' has 0 elements, shape [] needs 1",
       {}},
      // No data is refused, unless the shape holds no elements.
      {"no data",
       one_input(R"("name":"x","datatype":"INT16","shape":[2,2])"),
       "input 'x' has no data",
       {}},
      {"null data",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,2],"data":null)"),
       "input 'x' has no data",
       {}},
      {"data misspelt",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,2],"Data":[1,2])"),
       "input 'x' has no data",
       {}},
      {"values instead of data",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,2],"values":[1,2])"),
       "input 'x' has no data",
       {}},
      {"-1 without data",
       one_input(R"("name":"x","datatype":"FP32","shape":[-1,2])"),
       "input 'x' has no data",
       {}},
      {"no data for a huge shape",
       one_input(R"("name":"x","datatype":"FP64","shape":[100000000])"),
       "input 'x' has no data",
       {}},
      {"a later input without data",
       R"({"inputs":[{"name":"a","datatype":"FP32","shape":[1],"data":[1]},)"
       R"({"name":"b","datatype":"BOOL","shape":[1]}]})",
       "input 'b' has no data",
       {}},
      {"no data for a shape of no elements",
       one_input(R"("name":"x","datatype":"FP32","shape":[0,4])"),
       "",
       {{"x", DataType::FLOAT32, 0, 4, {}, {}}}},
      {"no FP16 data for a shape of no elements",
       one_input(R"("name":"h","datatype":"FP16","shape":[0,2])"),
       "",
       {{"h", DataType::FLOAT32, 0, 2, {}, {}}}},
      {"empty data for a shape of no elements",
       one_input(R"("name":"x","datatype":"INT8","shape":[3,0],"data":[])"),
       "",
       {{"x", DataType::INT8, 3, 0, {}, {}}}},
      {"data a number",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,2],"data":5)"),
       "input 'x' data is 5, not an array",
       {}},
      {"data a string",
       one_input(R"("name":"s","datatype":"STRING","shape":[1],"data":"a")"),
       "input 's' data is a string, not an array",
       {}},
      {"data an object",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":{"0":1})"),
       "input 'x' data is an object, not an array",
       {}},
      // Shapes refused before anything is allocated for them.
      {"dimension below -1",
       one_input(R"("name":"x","datatype":"FP32","shape":[-3,2])"),
       "input 'x' has shape dimension -3 below -1",
       {}},
      {"late dimension below -1",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,-1,-5])"),
       "input 'x' has shape dimension -5 below -1",
       {}},
      {"-1 that cannot be filled",
       one_input(R"("name":"x","datatype":"FP32","shape":[-1,0],"data":[1])"),
       "input 'x' has a -1 in its shape that cannot be filled",
       {}},
      {"dimension above 32 bits",
       one_input(R"("name":"x","datatype":"FP32","shape":[0,4294967296])"),
       "input 'x' has shape dimension 4294967296 above 2147483647",
       {}},
      {"columns above 32 bits",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,65536,65536,0])"),
       "input 'x' shape has more than 2147483647 elements",
       {}},
      {"elements above 32 bits",
       one_input(R"("name":"x","datatype":"FP32","shape":[65536,32768],"data":[1])"),
       "input 'x' shape has more than 2147483647 elements",
       {}},
      // Numeric elements.
      {"nested data in row-major order",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,2],"data":[[1,2],[3,4]])"),
       "",
       {{"x", DataType::FLOAT32, 2, 2, {1, 2, 3, 4}, {}}}},
      {"nested rows fill -1",
       one_input(R"("name":"x","datatype":"INT32","shape":[-1,2],"data":[[1,2],[3,4],[5,6]])"),
       "",
       {{"x", DataType::INT32, 3, 2, {1, 2, 3, 4, 5, 6}, {}}}},
      {"nested as the shape of three dimensions",
       one_input(R"("name":"x","datatype":"INT32","shape":[2,1,2],"data":[[[1,2]],[[3,4]]])"),
       "",
       {{"x", DataType::INT32, 2, 2, {1, 2, 3, 4}, {}}}},
      {"nested empty rows",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,0],"data":[[],[]])"),
       "",
       {{"x", DataType::FLOAT32, 2, 0, {}, {}}}},
      // Nesting that contradicts the shape.
      {"rows and columns swapped",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,4],"data":[[1,1],[2,2],[3,3],[4,4]])"),
       "input 'x' data nests as [4][2], the shape says [2][4]",
       {}},
      {"more rows than the shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,2],"data":[[1,2],[3,4],[5,6]])"),
       "input 'x' data nests as [3][2], the shape says [2][2]",
       {}},
      {"nesting shallower than the shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,2,2],"data":[[1,2,3,4]])"),
       "input 'x' data nests as [1][4], the shape says [1][2][2]",
       {}},
      {"nesting deeper than the shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[2,2],"data":[[[1,2]],[[3,4]]])"),
       "input 'x' data nests as [2][1][2], the shape says [2][2]",
       {}},
      {"nested data for one dimension",
       one_input(R"("name":"x","datatype":"FP32","shape":[2],"data":[[1],[2]])"),
       "input 'x' data nests as [2][1], the shape says [2]",
       {}},
      {"nested data for no dimension",
       one_input(R"("name":"x","datatype":"FP32","shape":[],"data":[[1]])"),
       "input 'x' data nests as [1][1], the shape says []",
       {}},
      {"ragged rows",
       one_input(R"("name":"x","datatype":"INT32","shape":[2,2],"data":[[1,2,3],[4]])"),
       "input 'x' data is ragged: arrays at depth 1 hold 3 and 1 elements",
       {}},
      {"ragged deeper down",
       one_input(R"("name":"x","datatype":"INT32","shape":[2,1,2],"data":[[[1,2]],[[3]]])"),
       "input 'x' data is ragged: arrays at depth 2 hold 2 and 1 elements",
       {}},
      {"an empty row among full ones",
       one_input(R"("name":"x","datatype":"INT32","shape":[2,2],"data":[[1,2],[]])"),
       "input 'x' data is ragged: arrays at depth 1 hold 2 and 0 elements",
       {}},
      {"rows and values side by side",
       one_input(R"("name":"x","datatype":"INT32","shape":[-1,3],"data":[[1,2,3],4,5,6])"),
       "input 'x' data is ragged: arrays and values side by side at depth 1",
       {}},
      {"values and arrays side by side deeper down",
       one_input(R"("name":"x","datatype":"INT32","shape":[2,2],"data":[[1],[2,[3,4]],[]])"),
       "input 'x' data is ragged: arrays and values side by side at depth 2",
       {}},
      {"every integer width at its limits",
       R"({"inputs":[{"name":"a","datatype":"INT8","shape":[2],"data":[-128,127]},)"
       R"({"name":"b","datatype":"INT16","shape":[2],"data":[-32768,32767]},)"
       R"({"name":"c","datatype":"INT32","shape":[2],"data":[-2147483648,2147483647]},)"
       R"({"name":"d","datatype":"UINT8","shape":[2],"data":[0,255]},)"
       R"({"name":"e","datatype":"UINT16","shape":[2],"data":[0,65535]},)"
       R"({"name":"f","datatype":"UINT32","shape":[2],"data":[0,4294967295]}]})",
       "",
       {{"a", DataType::INT8, 2, 1, {-128, 127}, {}},
        {"b", DataType::INT16, 2, 1, {-32768, 32767}, {}},
        {"c", DataType::INT32, 2, 1, {-2147483648.0, 2147483647}, {}},
        {"d", DataType::UINT8, 2, 1, {0, 255}, {}},
        {"e", DataType::UINT16, 2, 1, {0, 65535}, {}},
        {"f", DataType::UINT32, 2, 1, {0, 4294967295.0}, {}}}},
      {"booleans",
       one_input(R"("name":"x","datatype":"BOOL","shape":[1,2],"data":[true,false])"),
       "",
       {{"x", DataType::BOOL, 1, 2, {1, 0}, {}}}},
      {"floats take integers and exponents",
       one_input(R"("name":"x","datatype":"FP64","shape":[3],"data":[3,-2.5e-3,1E+300])"),
       "",
       {{"x", DataType::FLOAT64, 3, 1, {3, -2.5e-3, 1e300}, {}}}},
      // Elements that are not values of the datatype, or outside its range.
      {"a number as a string",
       one_input(R"("name":"x","datatype":"FP32","shape":[2],"data":[1,"7"])"),
       std::string("input 'x' element 1 is a string; ") + kTakesFloats,
       {}},
      {"null for an integer",
       one_input(R"("name":"x","datatype":"INT32","shape":[1],"data":[null])"),
       "input 'x' element 0 is null; INT32 takes integers from -2147483648 to 2147483647",
       {}},
      {"NaN for an integer",
       one_input(R"("name":"x","datatype":"INT64","shape":[2],"data":[1,NaN])"),
       "input 'x' element 1 is NaN; INT64 takes integers from -9223372036854775808 to "
       "9223372036854775807",
       {}},
      {"Infinity for a boolean",
       one_input(R"("name":"x","datatype":"BOOL","shape":[1],"data":[Infinity])"),
       "input 'x' element 0 is Infinity; BOOL takes true or false",
       {}},
      {"-Infinity for an unsigned integer",
       one_input(R"("name":"x","datatype":"UINT8","shape":[1],"data":[-Infinity])"),
       "input 'x' element 0 is -Infinity; UINT8 takes integers from 0 to 255",
       {}},
      {"NaN among strings",
       one_input(R"("name":"s","datatype":"STRING","shape":[1],"data":[NaN])"),
       "expected string value in data",
       {}},
      {"lower-case nan",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[nan])"),
       "invalid JSON body",
       {}},
      {"NaN run on",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[NaNa])"),
       "invalid JSON body",
       {}},
      {"infinity cut short",
       one_input(R"("name":"x","datatype":"FP64","shape":[1],"data":[-Inf])"),
       "invalid JSON body",
       {}},
      {"NaN for data",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":NaN)"),
       "invalid JSON body",
       {}},
      {"NaN in the shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[NaN],"data":[1])"),
       "shape must be integer array",
       {}},
      {"an object, counted through the nesting",
       one_input(R"("name":"x","datatype":"INT32","shape":[2,2],"data":[[1,2],[3,{"a":[1]}]])"),
       "input 'x' element 3 is an object; INT32 takes integers from -2147483648 to 2147483647",
       {}},
      {"a boolean for a number",
       one_input(R"("name":"x","datatype":"UINT8","shape":[1],"data":[false])"),
       "input 'x' element 0 is false; UINT8 takes integers from 0 to 255",
       {}},
      {"a number for a boolean",
       one_input(R"("name":"x","datatype":"BOOL","shape":[1,3],"data":[true,false,1])"),
       "input 'x' element 2 is 1; BOOL takes true or false",
       {}},
      {"a fraction for an integer",
       one_input(R"("name":"x","datatype":"INT64","shape":[1],"data":[1.0])"),
       "input 'x' element 0 is 1.0; INT64 takes integers from -9223372036854775808 to "
       "9223372036854775807",
       {}},
      {"an exponent for an integer",
       one_input(R"("name":"x","datatype":"UINT16","shape":[1],"data":[1e3])"),
       "input 'x' element 0 is 1e3; UINT16 takes integers from 0 to 65535",
       {}},
      {"above INT8",
       one_input(R"("name":"x","datatype":"INT8","shape":[3],"data":[-1,300,-129])"),
       "input 'x' element 1 is 300; INT8 takes integers from -128 to 127",
       {}},
      {"below INT16",
       one_input(R"("name":"x","datatype":"INT16","shape":[1],"data":[-32769])"),
       "input 'x' element 0 is -32769; INT16 takes integers from -32768 to 32767",
       {}},
      {"above INT32",
       one_input(R"("name":"x","datatype":"INT32","shape":[1],"data":[2147483648])"),
       "input 'x' element 0 is 2147483648; INT32 takes integers from -2147483648 to 2147483647",
       {}},
      {"above INT64",
       one_input(R"("name":"x","datatype":"INT64","shape":[1],"data":[9223372036854775808])"),
       "input 'x' element 0 is 9223372036854775808; INT64 takes integers from "
       "-9223372036854775808 to 9223372036854775807",
       {}},
      {"negative for unsigned",
       one_input(R"("name":"x","datatype":"UINT64","shape":[1],"data":[-1])"),
       "input 'x' element 0 is -1; UINT64 takes integers from 0 to 18446744073709551615",
       {}},
      {"above UINT32",
       one_input(R"("name":"x","datatype":"UINT32","shape":[1],"data":[4294967296])"),
       "input 'x' element 0 is 4294967296; UINT32 takes integers from 0 to 4294967295",
       {}},
      {"a long number shown in part",
       one_input(
           R"("name":"x","datatype":"UINT8","shape":[1],"data":[12345678901234567890123456789012345])"),
       "input 'x' element 0 is 12345678901234567890123456789012...; UINT8 takes integers from 0 "
       "to 255",
       {}},
      {"beyond FP32",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[-1e39])"),
       std::string("input 'x' element 0 is -1e39; ") + kTakesFloats,
       {}},
      {"beyond FP64",
       one_input(R"("name":"x","datatype":"FP64","shape":[1],"data":[1e400])"),
       "input 'x' element 0 is 1e400; FP64 takes numbers up to 1.7976931348623157e+308 in "
       "magnitude",
       {}},
      {"a bad element past the shape",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[1,"2"])"),
       std::string("input 'x' element 1 is a string; ") + kTakesFloats,
       {}},
      {"a malformed literal",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":[tru])"),
       "invalid JSON body",
       {}},
      {"a malformed number",
       one_input(R"("name":"x","datatype":"INT32","shape":[1],"data":[1.5.3])"),
       "invalid JSON body",
       {}},
      {"long fractions read to their nearest doubles",
       one_input(
           R"("name":"x","datatype":"FP64","shape":[5],"data":[0.95000000000000000000,-0.12345678901234567890123,)"
           R"(0.000000000012345678901234567890123e10,0.12345678901234567890123e-400,-0.000000000000000000001])"),
       "",
       {{"x",
         DataType::FLOAT64,
         5,
         1,
         {0.95, -0.12345678901234567890123, 0.12345678901234567890123, 0.0, -1e-21},
         {}}}},
      {"a long fraction for FP32 and FP16",
       R"({"inputs":[{"name":"f","datatype":"FP32","shape":[1],"data":[0.100000000000000000000001]},)"
       R"({"name":"h","datatype":"FP16","shape":[1],"data":[0.500244140625000000000001]}]})",
       "",
       {{"f", DataType::FLOAT32, 1, 1, {double(0.1f)}, {}},
        {"h", DataType::FLOAT32, 1, 1, {0.50048828125}, {}}}},
      {"a long fraction beyond FP64",
       one_input(
           R"("name":"x","datatype":"FP64","shape":[1],"data":[0.12345678901234567890123e400])"),
       "input 'x' element 0 is 0.12345678901234567890123e400; FP64 takes numbers up to "
       "1.7976931348623157e+308 in magnitude",
       {}},
      {"FP32 rounds from double",
       one_input(R"("name":"x","datatype":"FP32","shape":[1,2],"data":[0.1,16777217])"),
       "",
       {{"x", DataType::FLOAT32, 1, 2, {double(0.1f), 16777216}, {}}}},
      // Missing values in floating-point data.
      {"null, NaN and the infinities",
       R"({"inputs":[{"name":"a","datatype":"FP32","shape":[1,4],"data":[null,NaN,Infinity,-Infinity]},)"
       R"({"name":"b","datatype":"FP64","shape":[2,2],"data":[[-Infinity,null],[ NaN ,Infinity]]},)"
       R"({"name":"c","datatype":"FP16","shape":[4],"data":[Infinity,null,-Infinity,NaN]}]})",
       "",
       {{"a", DataType::FLOAT32, 1, 4, {kNan, kNan, kInf, -kInf}, {}},
        {"b", DataType::FLOAT64, 2, 2, {-kInf, kNan, kNan, kInf}, {}},
        {"c", DataType::FLOAT32, 4, 1, {kInf, kNan, -kInf, kNan}, {}}}},
      // FP16: each number to its nearest half, held as the float of that half.
      {"FP16 values",
       one_input(
           R"("name":"x","datatype":"FP16","shape":[2,4],"data":[[0.1,65504,-0.0,6e-8],[1e-8,-2.5,65519.99,3.0e-5]])"),
       "",
       {{"x",
         DataType::FLOAT32,
         2,
         4,
         {0.0999755859375, 65504, -0.0, 0x1p-24, 0, -2.5, 65504, 0x1.f7p-16},
         {}}}},
      {"FP16 ties to even",
       one_input(
           R"("name":"x","datatype":"FP16","shape":[4],"data":[1.00048828125,1.00146484375,2.98023223876953125e-8,-65519.0])"),
       "",
       {{"x", DataType::FLOAT32, 4, 1, {1.0, 1.001953125, 0.0, -65504}, {}}}},
      // Decimals that read to a double halfway between two halves lie on one side of it.
      {"FP16 decimals just off a tie",
       one_input(
           R"("name":"x","datatype":"FP16","shape":[5],"data":[1.00048828125000000000001,1.00048828124999999999999,)"
           R"(-100048828125000000000001e-23,2.98023223876953125000001e-8,65519.99999999999999999])"),
       "",
       {{"x", DataType::FLOAT32, 5, 1, {1.0009765625, 1.0, -1.0009765625, 0x1p-24, 65504}, {}}}},
      {"FP16 beyond the largest half",
       one_input(R"("name":"x","datatype":"FP16","shape":[2],"data":[1,65520])"),
       "input 'x' element 1 is 65520; FP16 takes numbers up to 65504.0 in magnitude",
       {}},
      {"FP16 just beyond a tie at the top",
       one_input(R"("name":"x","datatype":"FP16","shape":[1],"data":[-65520.00000000000000001])"),
       "input 'x' element 0 is -65520.00000000000000001; FP16 takes numbers up to 65504.0 in "
       "magnitude",
       {}},
      {"FP16 takes no strings",
       one_input(R"("name":"x","datatype":"FP16","shape":[1],"data":["1"])"),
       "input 'x' element 0 is a string; FP16 takes numbers up to 65504.0 in magnitude",
       {}},
      {"BYTES is text",
       one_input(R"("name":"b","datatype":"BYTES","shape":[1,2],"data":["a","\u00e9"])"),
       "",
       {{"b", DataType::STRING, 1, 2, {}, {"a", "\xC3\xA9"}}}},
      {"BYTES without data",
       one_input(R"("name":"b","datatype":"BYTES","shape":[2])"),
       "input 'b' has no data",
       {}},
      {"numbers for BYTES",
       one_input(R"("name":"b","datatype":"BYTES","shape":[2],"data":[1,2])"),
       "expected string value in data",
       {}},
      {"nesting beyond the parser depth",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":)" + nested(1030, "1")),
       "invalid JSON body",
       {}},
      {"deep nesting within the parser depth",
       one_input(R"("name":"x","datatype":"FP32","shape":[1],"data":)" + nested(1000, "1")),
       "input 'x' data nests as [1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][...], the shape "
       "says [1]",
       {}},
      // Strings.
      {"strings short of the shape",
       one_input(R"("name":"s","datatype":"STRING","shape":[1,3],"data":["a"])"),
       "input 's' has 1 element, shape [1, 3] needs 3",
       {}},
      {"one string stays dense",
       one_input(R"("name":"s","datatype":"STRING","shape":[1],"data":["\u00e9\n"])"),
       "",
       {{"s", DataType::STRING, 1, 1, {}, {"\xC3\xA9\n"}}}},
      {"nested strings",
       one_input(R"("name":"s","datatype":"STRING","shape":[-1,2],"data":[["a","b"],["c","d"]])"),
       "",
       {{"s", DataType::STRING, 2, 2, {}, {"a", "b", "c", "d"}}}},
      {"ragged strings",
       one_input(R"("name":"s","datatype":"STRING","shape":[-1],"data":[["a","b"],"c",[["d"]]])"),
       "input 's' data is ragged: arrays and values side by side at depth 1",
       {}},
      {"strings nested against the shape",
       one_input(R"("name":"s","datatype":"STRING","shape":[1,2],"data":[["a"],["b"]])"),
       "input 's' data nests as [2][1], the shape says [1][2]",
       {}},
      {"strings without data",
       one_input(R"("name":"s","datatype":"STRING","shape":[2])"),
       "input 's' has no data",
       {}},
      {"number among strings",
       one_input(R"("name":"s","datatype":"STRING","shape":[2],"data":["a",1])"),
       "expected string value in data",
       {}},
      {"number nested among strings",
       one_input(R"("name":"s","datatype":"STRING","shape":[2,1],"data":[["a"],[null]])"),
       "expected string value in data",
       {}},
      {"bad escape in a string",
       one_input(R"("name":"s","datatype":"STRING","shape":[1],"data":["\q"])"),
       "expected string value in data",
       {}},
  };

  // Every case runs even when an earlier one was refused wrongly, because refusals are checked
  // with EXPECT. A body that should decode but does not ends the whole test, through the ASSERT
  // further down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each body is decoded from a copy and in place, from a string with room behind it, and by
    // the two-pass reading alone, which must answer the same.
    std::string roomy = c.body;
    // Leaves at least 64 bytes of capacity behind the text, and the capacity is what the in-place
    // reading is told about. The string's size and content stay as they are, so the extra room
    // must not show up in the result.
    roomy.reserve(c.body.size() + 64);
    // The fields argument is null or left out in all three readings, so this test also covers
    // decoding for callers that don't want the request fields.
    for (const char* reading : {"copied", "in place", "two passes"}) {
      // Added to the label in the trace, so a failure tells which reading gave the different
      // answer.
      SCOPED_TRACE(reading);
      // Gives the comparisons below text to compare; == on the plain char pointer would compare
      // addresses.
      const std::string_view how = reading;
      // The in-place call passes capacity() rather than size(), which tells the decoder how far
      // the buffer reaches beyond the text. The two-pass function is called directly because the
      // public entry point would pick a reading by itself. All three branches must yield the same
      // result type for the conditional to compile.
      auto result = how == "in place"
                        ? OipCodec::parse_infer_request_json(roomy, roomy.capacity(), nullptr)
                    : how == "two passes"
                        ? zyvo_server::impl::parse_infer_request_json_two_pass(c.body, nullptr)
                        : OipCodec::parse_infer_request_json(c.body);
      // Refused bodies have no tensors to look at, so the loop moves on to the next reading, not
      // to the next case.
      if (!c.error.empty()) {
        EXPECT_THAT(result, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error));
        continue;
      }
      // Has to come before value(), which needs a successful result, and prints the decoder's
      // message when a body is refused unexpectedly.
      ASSERT_TRUE(result.ok()) << result.message();
      // A reference into `result`, valid until the end of this reading's iteration.
      const zyvo::rt::TensorMap& tensors = result.value();
      // Catches tensors nobody asked for, which the lookups by name below would miss. When a name
      // is sent twice one entry is expected, holding the later input.
      EXPECT_EQ(tensors.size(), c.want.size());
      for (const Want& want : c.want) {
        const auto it = tensors.find(want.name);
        // Stops before `it` is dereferenced when the name is absent; printing the name tells which
        // tensor was missing.
        ASSERT_NE(it, tensors.end()) << want.name;
        expect_tensor(want, it->second);
      }
    }
  }
}

// The request fields handed over with the tensors come out the same whether each "data" is
// decoded where its object's pass meets it or after that pass.
TEST(OipJsonRequest, HandsOverTheSameFieldsInOneOrTwoPasses) {
  // Has "data" as its last member, so the datatype and shape are already known when the data is
  // met. The last body below puts "data" first instead.
  const std::string input = R"({"name":"x","datatype":"FP32","shape":[1],"data":[1]})";
  // The fields stand before the inputs, behind them, on both sides, or hold a nested "inputs" of
  // their own. That last one, inside "parameters", must not be mistaken for the inputs of the
  // root.
  const std::vector<std::string> bodies = {
      R"({"id":"r1","inputs":[)" + input + "]}",
      R"({"inputs":[)" + input + R"(],"id":"r2","outputs":[{"name":"y"}]})",
      R"({"outputs":[],"inputs":[)" + input + R"(],"parameters":{"a":[1,{"b":2}]}})",
      R"({"inputs":[)" + input + R"(],"parameters":{"inputs":[1,2]},"id":"r3"})",
      R"({"inputs":[{"data":[1],"name":"x","datatype":"FP32","shape":[1]}],"id":"r4"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // A marker that decoding has to overwrite. If neither reading wrote the fields, both strings
    // would still be equal, and the comparison alone would pass.
    std::string one_pass = "unset", two_passes = "unset";
    // Uses the overload without a capacity, so the body is given to the decoder with no word of
    // room behind it.
    auto first = OipCodec::parse_infer_request_json(body, &one_pass);
    auto second = zyvo_server::impl::parse_infer_request_json_two_pass(body, &two_passes);
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(second.ok()) << second.message();
    // Holds the two readings to the same text without fixing what the text is, so a change of
    // format made in both readings passes here.
    EXPECT_EQ(one_pass, two_passes);
    EXPECT_NE(one_pass, "unset");
  }
}

// Bodies larger than what a thread keeps of its parser, between small ones on the same thread,
// with element counts far beyond the first buffer: a -1 filled from 400,000 elements, a declared
// shape, and nested rows.
TEST(OipJsonRequest, DecodesLargeBodiesBetweenSmallOnes) {
  // Builds the data text: numbers(4, 2) gives [[0.5,1.5],[2.5,3.5]] and numbers(3, 0) gives
  // [0.5,1.5,2.5]. The comma is written before the bracket that opens a row, so it falls between
  // rows. n must be a multiple of per_row, or the last row is never closed. Halves are exact in
  // binary, which lets the test compare with ==.
  auto numbers = [](int n, int per_row) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      if (i > 0) text += ',';
      if (per_row > 0 && i % per_row == 0) text += '[';
      text += std::to_string(i % 1000) + ".5";
      if (per_row > 0 && i % per_row == per_row - 1) text += ']';
    }
    return "[" + text + "]";
  };
  // Both the shape as sent and the rows and columns it should come out as. elements has to equal
  // rows * cols, or the body would be refused for its count.
  struct Large {
    const char* label;
    std::string shape;
    int elements;
    int per_row;  // elements per nested row, 0 for a flat array
    int rows;
    int cols;
  };
  // For the -1 the expected rows follow from the data: 400000 / 4 = 100000. Lowering the counts
  // can defeat the test: an element takes about 5.9 characters with its comma, so 200000 of them
  // make some 1.18 million bytes, not far above the 1 MiB demanded below.
  const std::vector<Large> cases = {
      {"-1 filled", "[-1,4]", 400000, 0, 100000, 4},
      {"declared shape", "[4000,50]", 200000, 0, 4000, 50},
      {"nested rows", "[20000,10]", 200000, 10, 20000, 10},
  };
  // Decoded after each large body. Its values and shape differ from those of the large ones, so
  // leftovers of a large body would show.
  const std::string small = one_input(R"("name":"x","datatype":"FP32","shape":[1,2],"data":[1,2])");
  // The second round decodes the large bodies again on a thread that has already been through
  // large and small ones, so state kept from earlier bodies gets its chance to do harm.
  for (int round = 0; round < 2; ++round) {
    for (const Large& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string body = one_input(R"("name":"x","datatype":"FP64","shape":)" + c.shape +
                                         R"(,"data":)" + numbers(c.elements, c.per_row));
      // Keeps the test honest: should the bodies shrink to 1 MiB or less, it fails instead of
      // quietly no longer testing large ones.
      ASSERT_GT(body.size(), size_t{1} << 20);
      auto large = OipCodec::parse_infer_request_json(body);
      ASSERT_TRUE(large.ok()) << large.message();
      const Tensor& t = large.value().at("x");
      ASSERT_EQ(t.rows, c.rows);
      ASSERT_EQ(t.cols, c.cols);
      // Eight bytes per FP64 element, 3200000 for the 100000 x 4 case. Starting the product with a
      // uint64_t keeps it in 64 bits. The exact size also shows that a buffer grown along the way
      // does not end up reported as larger than its content.
      ASSERT_EQ(t.store.nbytes, uint64_t{8} * c.rows * c.cols);
      // Samples rather than all elements: both sides of position 64, the point where the numbers
      // start over, and the last one. Element 65 of the 4-column case is row 16, column 1 and must
      // read 65.5; element 1000 must read 0.5 again.
      for (const int i : {0, 63, 64, 65, 999, 1000, c.rows * c.cols - 1}) {
        EXPECT_EQ(t.get(i / c.cols, i % c.cols), i % 1000 + 0.5) << "element " << i;
      }
      // Same thread, straight after the large body, while `large` and its tensor are still alive.
      auto after = OipCodec::parse_infer_request_json(small);
      ASSERT_TRUE(after.ok()) << after.message();
      EXPECT_EQ(after.value().at("x").get(0, 1), 2.0);
    }
  }
}

// Large bodies decoded on several threads at once: one of them may hold the parser the process
// keeps for large bodies while the others use parsers of their own; each gets its own values,
// also when the body is read where it lies (room for the padding behind it).
TEST(OipJsonRequest, DecodesLargeBodiesOnSeveralThreadsAtOnce) {
  // Enough threads to have several large decodes overlap; the bodies are built up front so that
  // the threads spend their time decoding.
  constexpr int kThreads = 4;
  constexpr int kRows = 150000;
  std::vector<std::string> bodies;
  for (int t = 0; t < kThreads; ++t) {
    std::string data;
    // Each thread's values start at its own thousand: thread 0 has 0 to 996, thread 1 has 1000 to
    // 1996. The ranges don't overlap, so values that came from another thread's body are
    // recognised as wrong.
    for (int i = 0; i < kRows * 2; ++i) data += (i ? "," : "") + std::to_string(t * 1000 + i % 997);
    bodies.push_back(
        one_input(R"("name":"x","datatype":"INT32","shape":[-1,2],"data":[)" + data + "]"));
    // With 300000 elements of roughly four characters each, the body is a little above 1 MiB; a
    // smaller kRows could drop below it and trip this check.
    ASSERT_GT(bodies.back().size(), size_t{1} << 20);
    // Gives every second body guaranteed room for the parser's padding, so that bodies read where
    // they lie are decoded alongside others. This happens before any thread starts, since reserve
    // may move the text.
    if (t % 2 == 1) bodies.back().reserve(bodies.back().size() + OipCodec::kJsonPadding);
  }
  std::vector<std::thread> threads;
  // One counter per thread, allocated before the threads start and never resized. Each thread
  // writes to its own element, so no lock is needed.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go out of scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const std::string& body = bodies[static_cast<size_t>(t)];
        // The capacity is passed for every body, reserved or not, and the decoder has to cope with
        // whatever it is. The bodies are shared but only read here.
        auto decoded = OipCodec::parse_infer_request_json(body, body.capacity(), nullptr);
        // Tests ok() before value(), and the row count before any element is read, as the sampled
        // positions assume kRows rows. A failure is counted and the remaining rounds still run.
        if (!decoded.ok() || decoded.value().at("x").rows != kRows) {
          ++wrong[static_cast<size_t>(t)];
          continue;
        }
        const Tensor& x = decoded.value().at("x");
        // Covers the first row, the wrap of the sequence and the end. Position 997 is row 498,
        // column 1 and must read t * 1000 again; the last position, 299999, gives 299999 % 997 =
        // 899, so thread 2 must read 2899 there.
        for (int i : {0, 1, 996, 997, kRows * 2 - 1}) {
          if (x.get(i / 2, i % 2) != t * 1000 + i % 997) ++wrong[static_cast<size_t>(t)];
        }
      }
    });
  }
  // The counters may be read once all threads have finished, and a std::thread destroyed while
  // still joinable would end the process.
  for (std::thread& thread : threads) thread.join();
  // Comparing the whole vector makes a failure print how many errors each thread had.
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// Full 64-bit values, which a double reading cannot tell apart.
TEST(OipJsonRequest, KeepsWholeSixtyFourBitIntegers) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold: it would come back
  // as 9007199254740992. Likewise 18446744073709551615 would round up to 2^64. A decoder that went
  // through double anywhere would therefore fail here.
  auto result = OipCodec::parse_infer_request_json(
      R"({"inputs":[{"name":"i","datatype":"INT64","shape":[2],"data":[-9223372036854775808,9007199254740993]},)"
      R"({"name":"u","datatype":"UINT64","shape":[1,2],"data":[18446744073709551615,1]}]})");
  ASSERT_TRUE(result.ok()) << result.message();
  // i and u refer into `result`, which has to stay alive until the copies below are made.
  const Tensor& i = result.value().at("i");
  const Tensor& u = result.value().at("u");
  int64_t signed_values[2];
  uint64_t unsigned_values[2];
  // Must come before the memcpy calls, which copy a fixed 16 bytes each and would read past the
  // end of a shorter store.
  ASSERT_EQ(i.store.nbytes, sizeof signed_values);
  ASSERT_EQ(u.store.nbytes, sizeof unsigned_values);
  // Copies the raw elements instead of using Tensor::get, whose double results could not show a
  // lost last digit. memcpy also makes no demand on the alignment of the tensor's memory.
  std::memcpy(signed_values, i.data(), sizeof signed_values);
  std::memcpy(unsigned_values, u.data(), sizeof unsigned_values);
  // The lowest and highest values check that neither sign nor top bit is lost:
  // -9223372036854775808 has no positive counterpart in int64_t, and UINT64_MAX does not fit a
  // signed type.
  EXPECT_EQ(signed_values[0], INT64_MIN);
  EXPECT_EQ(signed_values[1], 9007199254740993);
  EXPECT_EQ(unsigned_values[0], UINT64_MAX);
  EXPECT_EQ(unsigned_values[1], 1u);
}

}  // namespace
}  // namespace oip_json_request_test
