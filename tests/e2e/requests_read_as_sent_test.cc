// Requests through a real server are read exactly as sent, or refused with a message that says
// why: numeric data of the wrong kind or range, element counts and raw byte sizes that do not
// fit the shape, nesting that contradicts it, inputs without data, gRPC values in another form or
// field than the datatype's, outputs the model does not have, and whatever contradicts the inputs
// it declares (widths, text for numbers and numbers for text, names it does not declare, declared
// inputs left out or sent twice, inputs of different rows, more dimensions than declared); BYTES
// data is read as text, FP16 as the floats of its halves, and null, NaN and the infinities in
// floating-point data as what they stand for. One table per transport: each request, the status it
// gets and its message (or, for an answer, its body).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/http_client.h"
#include "support/rest_requests.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace requests_read_as_sent_test {
namespace {

namespace fs = std::filesystem;

// The limit is the largest finite float written with the digits of a double. The tests compare
// whole messages, so the digits and the wording must match the server's text character for
// character. It follows "element i is ...; " in cases where a value sent as FP32 is of the wrong
// kind.
constexpr const char* kTakesFloats = "FP32 takes numbers up to 3.4028234663852886e+38 in magnitude";

// What a model that reads FLOAT32 says of an FP64 element beyond it.
std::string beyond_floats(const std::string& model) {
  // It starts with "; " because the callers put it straight after "input 'x' element i is v". The
  // limit here belongs to what the model reads and not to the datatype sent: 1e300 is a perfectly
  // good FP64, and it is refused because it has no finite FLOAT32.
  return "; model '" + model +
         "' reads FLOAT32, which takes numbers up to 3.4028234663852886e+38 in magnitude";
}

// iris ([-1, 4] "features"), breast_cancer ([-1, 4] "measurements"), echo_wide (its [-1, 13]
// input "x" back), echo_text (its [-1, 1] STRING input "s" back), echo_pair (its "age" FLOAT32
// and "city" STRING back), echo_columns (its one-column FLOAT32 "a" and "b" back), echo_undeclared
// (no declared inputs, whatever it is sent as "x" back) and text (the text pipeline, one [-1, 1]
// STRING input "text").
std::unique_ptr<ServerProcess> start_models_server() {
  // The two example models are taken from the build directory and the rest are looked up through
  // fixture_model, so both sets must have been built before these tests run.
  const fs::path examples = fs::path(ZYVO_BINARY_DIR) / "e2e" / "example_models";
  // The requests use the first part of each key as the model name: "iris" for iris/1/model.zyvo
  // and "echo_wide" for echo_wide.zyvo. The expected messages quote these names, so a key cannot
  // change without them.
  return start_server("{}",
                      {{"iris/1/model.zyvo", examples / "iris/1/model.zyvo"},
                       {"breast_cancer/1/model.zyvo", examples / "breast_cancer/1/model.zyvo"},
                       {"echo_wide.zyvo", fixture_model("e2e/echo_wide")},
                       {"echo_text.zyvo", fixture_model("e2e/echo_text")},
                       {"echo_pair.zyvo", fixture_model("e2e/echo_pair")},
                       {"echo_columns.zyvo", fixture_model("e2e/echo_columns")},
                       {"echo_undeclared.zyvo", fixture_model("e2e/echo_undeclared")},
                       {"text.zyvo", fixture_model("text/text_pipeline")}});
}

// Builds the JSON object of one input by joining text instead of using the JSON library, because
// many cases need what a library would not write: a bare NaN, ragged rows, null or a lone number
// as data. Shape and data are inserted as they are, so the caller passes JSON text such as
// "[1,4]". Name and datatype are put in quotes without escaping.
std::string input(const std::string& name, const std::string& datatype, const std::string& shape,
                  const std::string& data) {
  std::string text =
      R"({"name":")" + name + R"(","datatype":")" + datatype + R"(","shape":)" + shape;
  // Empty data leaves the member out altogether, which is a different request from "null" or "[]".
  // The cases without data rely on this, both the refused one for [1,4] and the accepted one for
  // [0,13].
  if (!data.empty()) text += R"(,"data":)" + data;
  return text + "}";
}

// The first argument may hold several inputs already joined with commas, as in body(age + "," +
// city), and the second holds further root members without braces. With X as the input and
// "parameters":{} as the extra text the result is {"inputs":[X],"parameters":{}}. Nothing is
// parsed here, so repeated keys reach the server as written.
std::string body(const std::string& one_input, const std::string& extra = "") {
  return R"({"inputs":[)" + one_input + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

// A flat array of n whole numbers that count from 0 to 6 and start again: numbers(8) is
// [0,1,2,3,4,5,6,0], and n = 0 gives []. The values are exact as floats, so the echoed answer to
// numbers(26) can be written down in full, starting again from 0.0 at elements 7, 14 and 21.
std::string numbers(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += (i > 0 ? "," : "") + std::to_string(i % 7);
  return text + "]";
}

// One server answers the whole table, and the cases are independent of each other, so rows may be
// added or moved freely. Each case is a request in text form with the status and the response it
// must get. Bodies are compared as text and not as parsed JSON, which pins the wording of errors
// as well as the way numbers are printed.
TEST(RequestsReadAsSentTest, RestTable) {
  auto server = start_models_server();
  ASSERT_TRUE(server);
  struct Case {
    // Shown in the trace of a failing case; it has no influence on the request.
    std::string label;
    std::string model;
    std::string body;
    // Also decides how expected is read: as an error message for a status other than 200, as a
    // complete body for 200.
    int status;
    std::string expected;  // the error message, or the whole answer of a 200 (empty: any)
    // Extra request headers. The default lets the other rows leave the field out, and a non-empty
    // list sends the request by another helper in the loop below.
    std::vector<std::string> headers = {};
  };
  // Four values, enough for one row of the models that declare [-1, 4]. Cases that reuse it have
  // correct data, so their fault lies in the shape, the name or another part of the request.
  const std::string flower = "[5.1,3.5,1.4,0.2]";
  // A complete and acceptable input for iris, used where the fault is around the input: a second
  // copy of it, an unknown neighbour, or repeated keys elsewhere in the body.
  const std::string features = input("features", "FP32", "[1,4]", flower);
  // The features input with `members` in place of its name and datatype.
  auto features_with = [&flower](const std::string& members) {
    // The text lands between datatype and shape, and all four usual members are still written.
    // Passing "shape":[4,1] therefore gives an object with two shape keys, which is what the
    // repeated-key cases need, while "parameters":{...} adds a key that occurs once. When the name
    // itself is repeated, as "features" and then "x", the expected message identifies the input by
    // the first.
    return R"({"name":"features","datatype":"FP32",)" + members + R"(,"shape":[1,4],"data":)" +
           flower + "}";
  };
  // One row for each of echo_pair's two inputs. The cases send one of them alone, pair one with an
  // input of three rows, and send both in reverse order. The last must still answer with age
  // before city, since the inputs are matched by name.
  const std::string age = input("age", "FP32", "[1,1]", "[42]");
  const std::string city = input("city", "BYTES", "[1,1]", R"(["Oslo"])");
  // Refusals come first, accepted requests after. Some values sit right at a boundary:
  // 3.4028235e38 lies just above the largest float but rounds to it and is accepted, whereas
  // 3.5e38 and 1e39 are refused; 65504 is the largest half, so 70000 is refused. With a shape of
  // [-1,13], 26 values give 2 rows, while 6 values for [-1,4] divide into no whole number of rows.
  // A shape of [4] means 4 rows of 1 column. NaN and the infinities are sent as bare words and
  // come back as null, because JSON has no number for them.
  const std::vector<Case> cases = {
      {"numbers as strings", "breast_cancer",
       body(input("measurements", "FP32", "[1,4]", R"(["15.11","19.26","0.144","0.1288"])")), 400,
       std::string("input 'measurements' element 0 is a string; ") + kTakesFloats},
      {"NaN for an integer", "iris", body(input("features", "INT32", "[1,4]", "[5,NaN,1,0]")), 400,
       "input 'features' element 1 is NaN; INT32 takes integers from -2147483648 to 2147483647"},
      {"beyond the largest half", "iris",
       body(input("features", "FP16", "[1,4]", "[5.1,3.5,70000,0.2]")), 400,
       "input 'features' element 2 is 70000; FP16 takes numbers up to 65504.0 in magnitude"},
      {"rows and columns swapped", "iris",
       body(input("features", "FP32", "[2,4]", "[[5.1,3.5],[1.4,0.2],[5.1,3.5],[1.4,0.2]]")), 400,
       "input 'features' data nests as [4][2], the shape says [2][4]"},
      {"ragged rows", "iris",
       body(input("features", "FP32", "[2,4]", "[[5.1,3.5,1.4,0.2],[5.1,3.5]]")), 400,
       "input 'features' data is ragged: arrays at depth 1 hold 4 and 2 elements"},
      {"no data", "iris", body(input("features", "FP32", "[1,4]", "")), 400,
       "input 'features' has no data"},
      {"data null", "iris", body(input("features", "FP32", "[1,4]", "null")), 400,
       "input 'features' has no data"},
      {"data misspelt", "iris",
       body(R"({"name":"features","datatype":"FP32","shape":[1,4],"Data":[5.1,3.5,1.4,0.2]})"), 400,
       "input 'features' has no data"},
      {"values for data", "iris",
       body(R"({"name":"features","datatype":"FP32","shape":[1,4],"values":[5.1,3.5,1.4,0.2]})"),
       400, "input 'features' has no data"},
      {"a truncated body", "iris", body(input("features", "FP32", "[1,4]", flower)).substr(0, 70),
       400, "invalid JSON body"},
      {"trailing garbage", "iris", body(input("features", "FP32", "[1,4]", flower)) + "]", 400,
       "invalid JSON body"},
      {"two bodies back to back", "iris",
       body(input("features", "FP32", "[1,4]", flower)) +
           body(input("features", "FP32", "[1,4]", flower)),
       400, "invalid JSON body"},
      {"inputs an object", "iris", R"({"inputs":{}})", 400, "'inputs' must be an array"},
      {"true among numbers", "iris", body(input("features", "FP32", "[1,4]", "[5.1,3.5,true,0.2]")),
       400, std::string("input 'features' element 2 is true; ") + kTakesFloats},
      {"an object among nested rows", "iris",
       body(input("features", "FP32", "[1,4]", R"([[5.1,3.5,1.4,{"v":0.2}]])")), 400,
       std::string("input 'features' element 3 is an object; ") + kTakesFloats},
      {"a fraction for INT32", "iris", body(input("features", "INT32", "[1,4]", "[5,3,1.5,0]")),
       400,
       "input 'features' element 2 is 1.5; INT32 takes integers from -2147483648 to 2147483647"},
      {"a negative number for UINT8", "iris",
       body(input("features", "UINT8", "[1,4]", "[5,3,-1,0]")), 400,
       "input 'features' element 2 is -1; UINT8 takes integers from 0 to 255"},
      {"300 for INT8", "iris", body(input("features", "INT8", "[1,4]", "[300,3,1,0]")), 400,
       "input 'features' element 0 is 300; INT8 takes integers from -128 to 127"},
      {"data that is not an array", "iris", body(input("features", "FP32", "[1,4]", "5")), 400,
       "input 'features' data is 5, not an array"},
      {"8 values for [1, 4]", "iris", body(input("features", "FP32", "[1,4]", numbers(8))), 400,
       "input 'features' has 8 elements, shape [1, 4] needs 4"},
      {"3 values for [1, 4]", "iris", body(input("features", "FP32", "[1,4]", numbers(3))), 400,
       "input 'features' has 3 elements, shape [1, 4] needs 4"},
      {"6 values for [-1, 4]", "iris", body(input("features", "FP32", "[-1,4]", numbers(6))), 400,
       "input 'features' has 6 elements, shape [-1, 4] needs a multiple of 4"},
      {"13 values for [2, 13]", "echo_wide", body(input("x", "FP32", "[2,13]", numbers(13))), 400,
       "input 'x' has 13 elements, shape [2, 13] needs 26"},
      {"14 columns to a declared 13", "echo_wide", body(input("x", "FP32", "[1,14]", numbers(14))),
       400, "input 'x' has 14 columns; model 'echo_wide' declares 13"},
      {"3 columns to a declared 4", "iris", body(input("features", "FP32", "[1,3]", numbers(3))),
       400, "input 'features' has 3 columns; model 'iris' declares 4"},
      {"3 columns under another name", "iris", body(input("x", "FP32", "[1,3]", numbers(3))), 400,
       "model 'iris' has no input 'x'; it declares 'features'"},
      {"an output the model does not have", "iris",
       body(input("features", "FP32", "[1,4]", flower), R"("outputs":[{"name":"nope"}])"), 400,
       "model 'iris' has no output 'nope'"},
      {"text for a numeric input", "breast_cancer",
       body(input("measurements", "BYTES", "[1,4]", R"(["15.11","19.26","0.144","0.1288"])")), 400,
       "input 'measurements' is text; model 'breast_cancer' reads FLOAT32"},
      {"STRING data for a numeric input", "iris",
       body(input("features", "STRING", "[1,4]", R"(["5.1","3.5","1.4","0.2"])")), 400,
       "input 'features' is text; model 'iris' reads FLOAT32"},
      {"numbers for a text input", "echo_text", body(input("s", "FP32", "[1,1]", "[1]")), 400,
       "input 's' is numeric; model 'echo_text' reads STRING"},
      {"numbers for the text column", "echo_pair",
       body(age + "," + input("city", "INT64", "[1,1]", "[3]")), 400,
       "input 'city' is numeric; model 'echo_pair' reads STRING"},
      {"a name the text model does not declare", "text",
       body(input("texts", "BYTES", "[1,1]", R"(["hello"])")), 400,
       "model 'text' has no input 'texts'; it declares 'text'"},
      {"a name the model does not declare, one tensor as wide as its input", "breast_cancer",
       body(input("x", "FP32", "[1,4]", "[15.11,19.26,0.144,0.1288]")), 400,
       "model 'breast_cancer' has no input 'x'; it declares 'measurements'"},
      {"one tensor, more columns than one-column inputs", "echo_columns",
       body(input("x", "FP32", "[1,3]", "[1,2,3]")), 400,
       "input 'x' has 3 columns; model 'echo_columns' declares 2 inputs, one column each: 'a', "
       "'b'"},
      {"a declared input sent alone is read by its name", "echo_columns",
       body(input("b", "FP32", "[1,2]", "[1,2]")), 400,
       "input 'a' is missing; model 'echo_columns' declares 'a', 'b'"},
      {"a declared input left out", "echo_pair", body(age), 400,
       "input 'city' is missing; model 'echo_pair' declares 'age', 'city'"},
      {"no inputs", "iris", R"({"inputs":[]})", 400,
       "input 'features' is missing; model 'iris' declares 'features'"},
      {"an input sent twice", "iris", body(features + "," + features), 400,
       "input 'features' is sent twice; model 'iris' reads each input once"},
      {"an unknown input beside the declared one", "iris",
       body(features + "," + input("extra", "FP32", "[1,1]", "[0]")), 400,
       "model 'iris' has no input 'extra'; it declares 'features'"},
      {"inputs of 1 and 3 rows", "echo_pair",
       body(age + "," + input("city", "BYTES", "[3,1]", R"(["a","b","c"])")), 400,
       "input 'age' has 1 row, input 'city' has 3 rows; model 'echo_pair' reads its inputs row "
       "by row"},
      {"inputs of 3 and 1 rows", "echo_pair",
       body(input("age", "FP32", "[3,1]", "[1,2,3]") + "," + city), 400,
       "input 'age' has 3 rows, input 'city' has 1 row; model 'echo_pair' reads its inputs row "
       "by row"},
      {"[1, 2, 2] for [-1, 4]", "iris", body(input("features", "FP32", "[1,2,2]", flower)), 400,
       "input 'features' has shape [1, 2, 2]; model 'iris' declares [-1, 4]"},
      {"[1, 1, 4] for [-1, 4]", "iris", body(input("features", "FP32", "[1,1,4]", flower)), 400,
       "input 'features' has shape [1, 1, 4]; model 'iris' declares [-1, 4]"},
      {"a one-dimensional shape is rows of one column", "iris",
       body(input("features", "FP32", "[4]", flower)), 400,
       "input 'features' has 1 column; model 'iris' declares 4"},
      {"FP64 beyond FLOAT32", "iris",
       body(input("features", "FP64", "[1,4]", "[5.1,3.5,1e300,0.2]")), 400,
       "input 'features' element 2 is 1e+300" + beyond_floats("iris")},
      {"FP64 beyond FLOAT32, negative", "breast_cancer",
       body(input("measurements", "FP64", "[1,4]", "[-1e300,19.26,0.144,0.1288]")), 400,
       "input 'measurements' element 0 is -1e+300" + beyond_floats("breast_cancer")},
      {"FP64 beyond FLOAT32, nested", "iris",
       body(input("features", "FP64", "[2,4]", "[[5.1,3.5,1.4,0.2],[5.1,3.5,1.4,3.5e38]]")), 400,
       "input 'features' element 7 is 3.5e+38" + beyond_floats("iris")},
      {"FP64 beyond FLOAT32, no inputs declared", "echo_undeclared",
       body(input("x", "FP64", "[1,2]", "[1,-1e39]")), 400,
       "input 'x' element 1 is -1e+39" + beyond_floats("echo_undeclared")},
      {"a repeated root key: inputs", "iris", R"({"inputs":[)" + features + R"(],"inputs":[]})",
       400, "duplicate key 'inputs'"},
      {"a repeated root key: id", "iris", R"({"id":"a","inputs":[)" + features + R"(],"id":"b"})",
       400, "duplicate key 'id'"},
      {"a repeated root key: outputs", "iris",
       body(features, R"("outputs":[],"outputs":[{"name":"label"}])"), 400,
       "duplicate key 'outputs'"},
      {"a repeated root key: parameters", "iris",
       body(features, R"("parameters":{},"parameters":{})"), 400, "duplicate key 'parameters'"},
      {"a repeated input key: name", "iris", body(features_with(R"("name":"x")")), 400,
       "duplicate key 'name' in input 'features'"},
      {"a repeated input key: datatype", "iris", body(features_with(R"("datatype":"FP64")")), 400,
       "duplicate key 'datatype' in input 'features'"},
      {"a repeated input key: shape", "iris", body(features_with(R"("shape":[4,1])")), 400,
       "duplicate key 'shape' in input 'features'"},
      {"a repeated input key: data", "iris", body(features_with(R"("data":[])")), 400,
       "duplicate key 'data' in input 'features'"},
      {"a repeated input key, one of them escaped", "iris", body(features_with(R"("data":[])")),
       400, "duplicate key 'data' in input 'features'"},
      {"a repeated input key: parameters", "iris",
       body(features_with(R"("parameters":{},"parameters":{})")), 400,
       "duplicate key 'parameters' in input 'features'"},
      {"a repeated key in an input's parameters", "iris",
       body(features_with(R"("parameters":{"p":1,"p":2})")), 400,
       "duplicate key 'p' in input 'features'"},
      {"a repeated output key: name", "iris",
       body(features, R"("outputs":[{"name":"label","name":"probabilities"}])"), 400,
       "duplicate key 'name' in 'outputs'"},
      {"a repeated output key: parameters", "iris",
       body(features, R"("outputs":[{"name":"label","parameters":{},"parameters":{}}])"), 400,
       "duplicate key 'parameters' in 'outputs'"},
      {"a repeated key in an output's parameters", "iris",
       body(features, R"("outputs":[{"name":"label","parameters":{"q":1,"q":2}}])"), 400,
       "duplicate key 'q' in 'outputs'"},
      {"a repeated key in the request's parameters", "iris",
       body(features, R"("parameters":{"r":true,"r":false})"), 400,
       "duplicate key 'r' in 'parameters'"},
      {"the binary tensor data extension",
       "iris",
       body(features),
       400,
       "this server does not take the binary tensor data extension "
       "(Inference-Header-Content-Length): send the inputs' data in the JSON body",
       {"Inference-Header-Content-Length: " + std::to_string(body(features).size())}},
      {"inputs of different rows, no inputs declared", "echo_undeclared",
       body(input("x", "FP32", "[1,2]", "[1,2]") + "," + input("y", "FP32", "[2,1]", "[1,2]")), 400,
       "input 'x' has 1 row, input 'y' has 2 rows; model 'echo_undeclared' reads its inputs row "
       "by row"},
      // What a well-formed request gets.
      {"FP64 rounded to the nearest FLOAT32 within its range", "echo_wide",
       body(input("x", "FP64", "[1,13]",
                  "[3.4028235e38,-3.4028235e38,1e-300,0.1,1,2,3,4,5,6,7,8,9]")),
       200,
       R"({"model_name":"echo_wide","outputs":[{"data":[3.4028234663852886e+38,-3.4028234663852886e+38,0.0,0.10000000149011612,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0],"datatype":"FP32","name":"x","shape":[1,13]}]})"},
      {"no inputs declared: each input by its name", "echo_undeclared",
       body(input("x", "FP64", "[1,3]", "[1,2.5,3]") + "," + input("y", "INT64", "[1,1]", "[7]")),
       200,
       R"({"model_name":"echo_undeclared","outputs":[{"data":[1.0,2.5,3.0],"datatype":"FP32","name":"x","shape":[1,3]}]})"},
      {"distinct parameters and output objects", "iris",
       body(features_with(R"("parameters":{"p":1,"q":{"p":2}})"),
            R"("parameters":{"p":1},"outputs":[{"name":"label","parameters":{"p":1}}])"),
       200,
       R"({"model_name":"iris","outputs":[{"data":[0],"datatype":"INT64","name":"label","shape":[1,1]}]})"},
      {"a number and a text by their names", "echo_pair", body(city + "," + age), 200,
       R"({"model_name":"echo_pair","outputs":[{"data":[42.0],"datatype":"FP32","name":"age","shape":[1,1]},{"data":["Oslo"],"datatype":"STRING","name":"city","shape":[1,1]}]})"},
      {"one tensor, a column for each one-column input", "echo_columns",
       body(input("x", "FP32", "[2,2]", "[1,2,3,4]")), 200,
       R"({"model_name":"echo_columns","outputs":[{"data":[1.0,3.0],"datatype":"FP32","name":"a","shape":[2,1]},{"data":[2.0,4.0],"datatype":"FP32","name":"b","shape":[2,1]}]})"},
      {"BYTES data is text", "echo_text", body(input("s", "BYTES", "[2,1]", R"(["a","\u00e9"])")),
       200,
       R"({"model_name":"echo_text","outputs":[{"data":["a","é"],"datatype":"STRING","name":"s","shape":[2,1]}]})"},
      {"integer labels as integers", "iris",
       body(input("features", "FP32", "[1,4]", flower), R"("outputs":[{"name":"label"}])"), 200,
       R"({"model_name":"iris","outputs":[{"data":[0],"datatype":"INT64","name":"label","shape":[1,1]}]})"},
      {"-1 filled from a count it divides", "echo_wide",
       body(input("x", "FP32", "[-1,13]", numbers(26))), 200,
       R"({"model_name":"echo_wide","outputs":[{"data":[0.0,1.0,2.0,3.0,4.0,5.0,6.0,0.0,1.0,2.0,3.0,4.0,5.0,6.0,0.0,1.0,2.0,3.0,4.0,5.0,6.0,0.0,1.0,2.0,3.0,4.0],"datatype":"FP32","name":"x","shape":[2,13]}]})"},
      {"flat data for two rows", "iris",
       body(input("features", "FP32", "[2,4]", "[5.1,3.5,1.4,0.2,6.3,3.3,6.0,2.5]")), 200, ""},
      {"nested rows as the shape", "iris",
       body(input("features", "FP32", "[-1,4]", "[[5.1,3.5,1.4,0.2],[6.3,3.3,6.0,2.5]]")), 200, ""},
      {"null, NaN and the infinities", "echo_wide",
       body(input("x", "FP32", "[1,13]", "[null,NaN,Infinity,-Infinity,1,2,3,4,5,6,7,8,9]")), 200,
       R"({"model_name":"echo_wide","outputs":[{"data":[null,null,null,null,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0],"datatype":"FP32","name":"x","shape":[1,13]}]})"},
      {"long fractions to their nearest values", "echo_wide",
       body(input("x", "FP32", "[1,13]",
                  "[0.95000000000000000000,-0.12345678901234567890123,0,0,0,0,0,0,0,0,0,0,0]")),
       200,
       R"({"model_name":"echo_wide","outputs":[{"data":[0.949999988079071,-0.12345679104328156,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"datatype":"FP32","name":"x","shape":[1,13]}]})"},
      {"a missing value", "iris", body(input("features", "FP32", "[1,4]", "[5.1,null,1.4,0.2]")),
       200, ""},
      {"FP16 numbers to their nearest halves", "echo_wide",
       body(input("x", "FP16", "[1,13]", "[0.1,65504,-2.5,0.5,1e-8,3.14159,1,2,3,4,5,6,7]")), 200,
       R"({"model_name":"echo_wide","outputs":[{"data":[0.0999755859375,65504.0,-2.5,0.5,0.0,3.140625,1.0,2.0,3.0,4.0,5.0,6.0,7.0],"datatype":"FP32","name":"x","shape":[1,13]}]})"},
      {"no data for a shape of no elements", "echo_wide", body(input("x", "FP32", "[0,13]", "")),
       200, R"({"model_name":"echo_wide","outputs":[]})"},
  };
  // The checks in this loop do not stop the test, so one run reports all failing rows of the
  // table, each with its label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A case with headers has to spell out the method and path itself. The one case that has them
    // announces a JSON part as long as its entire body, so no binary data follows, and it must be
    // refused all the same.
    const HttpResponse response =
        c.headers.empty() ? post_infer(server->rest_port(), c.model, c.body)
                          : http_request(server->rest_port(), "POST",
                                         "/v2/models/" + c.model + "/infer", c.body, c.headers);
    // The body is printed on a mismatch because a wrong status is usually explained by the error
    // text inside it.
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status != 200) {
      // The message is encoded by the JSON library, which escapes it where needed, and then
      // compared as text. The response must therefore be an object with the single member "error",
      // written without spaces.
      EXPECT_EQ(response.body, nlohmann::json({{"error", c.expected}}).dump());
    } else if (!c.expected.empty()) {
      // A comparison of parsed JSON would accept 0.0 where the label should be 0, since the
      // library treats equal numbers of both kinds as equal. The text comparison tells them apart
      // and fixes the order of the members too. Cases with an empty expectation only require the
      // status 200.
      EXPECT_EQ(response.body, c.expected);
    }
  }
}

// One input of a gRPC request; `raw` (when not empty) becomes its raw_input_contents entry,
// `texts` its bytes_contents.
struct GrpcInput {
  // Copied into the tensor unchanged, so a case can use a name that the model does not declare.
  std::string name;
  // Sent as text and not checked here. The cases use this to declare a datatype that disagrees
  // with the bytes or with the field that holds the values.
  std::string datatype;
  // Dimensions as sent, where -1 asks the server to work out the number of rows. Nothing ties them
  // to the amount of data, which is how the cases with wrong counts and sizes are made.
  std::vector<int64_t> shape;
  // Bytes in the layout that raw_bytes produces. An empty string means that no entry is added, and
  // not that an entry of zero bytes is sent.
  std::string raw;
  // One element per string. The default lets numeric inputs be written with four values in braces.
  std::vector<std::string> texts = {};
};

// Inputs with raw contents come first: entry i of raw_input_contents is input i's.
inference::ModelInferRequest grpc_request(const std::string& model,
                                          const std::vector<GrpcInput>& inputs) {
  // Turns the short descriptions into the protobuf message. Cases whose values belong in a typed
  // field pass an empty raw string, get a tensor without contents, and add the values afterwards.
  inference::ModelInferRequest request;
  request.set_model_name(model);
  for (const GrpcInput& in : inputs) {
    // The request owns the tensor; the pointer is only used to fill it in.
    auto* tensor = request.add_inputs();
    tensor->set_name(in.name);
    tensor->set_datatype(in.datatype);
    for (const int64_t d : in.shape) tensor->add_shape(d);
    // The raw list is separate from the inputs and is matched to them by position. For {age, city}
    // it has one entry, at index 0, which is age's. With city first, the same entry would stand at
    // city's position.
    if (!in.raw.empty()) request.add_raw_input_contents(in.raw);
    // Contents are created on the first text. An input without texts therefore carries no contents
    // message, and the server sees either its raw entry or no data at all.
    for (const std::string& text : in.texts) tensor->mutable_contents()->add_bytes_contents(text);
  }
  return request;
}

inference::ModelInferRequest grpc_request(const std::string& model, const GrpcInput& in) {
  // The vector type is written out so that the call goes to the overload for lists and not back to
  // this one. The case with no inputs spells out its empty vector for a similar reason: bare
  // braces could also mean one empty input.
  return grpc_request(model, std::vector<GrpcInput>{in});
}

// Gives the values' memory as a string, in the byte order of the machine that runs the test. T
// must be a plain type of fixed size whose vector exposes its storage. Since vector<bool> does
// not, the BOOL case passes uint8_t, which also lets it send the byte 2.
template <typename T>
std::string raw_bytes(const std::vector<T>& values) {
  // Sized in bytes before the copy: four floats need 16, four doubles 32 and four halves 8.
  std::string bytes(values.size() * sizeof(T), '\0');
  // An empty vector may return a null data pointer, which memcpy must not be given even for a
  // length of zero.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The gRPC counterpart of the REST table, on the same set of models. Requests are built as
// messages beforehand, because here the fault can also lie in which field carries the values. Each
// row states the status code and the whole message; the values of an answer are checked after the
// call for a few chosen rows.
TEST(RequestsReadAsSentTest, GrpcTable) {
  auto server = start_models_server();
  ASSERT_TRUE(server);
  // One stub serves all the calls below, which run one after another.
  auto stub = grpc_stub(server->grpc_port());
  struct Case {
    std::string label;
    inference::ModelInferRequest request;
    grpc::StatusCode code;
    // Empty for accepted requests, because an OK status carries no message.
    std::string message;
  };
  const std::vector<float> flower = {5.1f, 3.5f, 1.4f, 0.2f};
  // Four floats make 16 bytes, exactly what [1, 4] of FP32 needs. This input is correct in itself
  // and is combined with others to make requests that are wrong as a whole.
  const GrpcInput features = {"features", "FP32", {1, 4}, raw_bytes(flower)};
  const GrpcInput age = {"age", "FP32", {1, 1}, raw_bytes(std::vector<float>{42})};
  // Text travels in bytes_contents, so raw stays empty. In a request it has to follow age, whose
  // raw entry must keep index 0.
  const GrpcInput city = {"city", "BYTES", {1, 1}, "", {"Oslo"}};
  const grpc::StatusCode invalid = grpc::StatusCode::INVALID_ARGUMENT;
  // The number of values is given separately from the shape so that the two can disagree: a shape
  // of {1, 4} with 3 values must be refused, and {-1, 13} with 26 must be read as 2 rows. The
  // values are all 1, since these cases are about counts and widths.
  auto typed = [](const std::string& model, const std::string& name, std::vector<int64_t> shape,
                  int values) {
    inference::ModelInferRequest request = grpc_request(model, {name, "FP32", shape, ""});
    for (int i = 0; i < values; ++i)
      request.mutable_inputs(0)->mutable_contents()->add_fp32_contents(1);
    return request;
  };
  // The values go into int_contents, whose elements are wider than the declared INT8. That is the
  // way to send 300 under this datatype; a raw entry has one byte per element and could not hold
  // it.
  auto int8_300 = grpc_request("iris", {"features", "INT8", {1, 4}, ""});
  for (const int v : {300, 3, 1, 0}) {
    int8_300.mutable_inputs(0)->mutable_contents()->add_int_contents(v);
  }
  // Two rows with different texts, so that the check on the answer's second element can tell them
  // apart.
  auto bytes_as_text = grpc_request("echo_text", {"s", "BYTES", {2, 1}, ""});
  bytes_as_text.mutable_inputs(0)->mutable_contents()->add_bytes_contents("a");
  bytes_as_text.mutable_inputs(0)->mutable_contents()->add_bytes_contents("b");
  // The input is complete and correct, which leaves the requested output as the sole reason for
  // refusal.
  auto no_such_output = grpc_request("iris", {"features", "FP32", {1, 4}, raw_bytes(flower)});
  no_such_output.add_outputs()->set_name("nope");
  // The same four values are given in both places. The request must be refused although the two
  // agree, so the server is not expected to prefer one over the other.
  auto raw_and_typed = grpc_request("iris", {"features", "FP32", {1, 4}, raw_bytes(flower)});
  for (const float v : flower)
    raw_and_typed.mutable_inputs(0)->mutable_contents()->add_fp32_contents(v);
  // Widening a float to a double loses nothing, and the count fits the shape. What is wrong is the
  // field, which does not belong to the declared FP32.
  auto fp64_for_fp32 = grpc_request("iris", {"features", "FP32", {1, 4}, ""});
  for (const float v : flower)
    fp64_for_fp32.mutable_inputs(0)->mutable_contents()->add_fp64_contents(v);
  // The first entry already belongs to the one input, so the second has no input to go with.
  auto two_raw_entries = grpc_request("iris", {"features", "FP32", {1, 4}, raw_bytes(flower)});
  two_raw_entries.add_raw_input_contents(raw_bytes(flower));
  // The bytes of all four halves are put into one bytes_contents element. The values are
  // well-formed halves, and HalvesAnswerAsTheirFloats sends the same ones successfully as raw
  // contents, so the refusal comes from the field alone.
  auto typed_halves = grpc_request("iris", {"features", "FP16", {1, 4}, ""});
  typed_halves.mutable_inputs(0)->mutable_contents()->add_bytes_contents(
      raw_bytes(std::vector<uint16_t>{0x451A, 0x4300, 0x3D9A, 0x3266}));
  // The shape is taken from the number of values, one row with a column for each, so the count is
  // right by construction. A refusal can then come from the values or from the width the model
  // declares: the four values with 1e300 fit iris in width and fail on element 2.
  auto fp64_typed = [](const std::string& model, const std::string& name,
                       const std::vector<double>& values) {
    inference::ModelInferRequest request =
        grpc_request(model, {name, "FP64", {1, static_cast<int64_t>(values.size())}, ""});
    for (const double v : values)
      request.mutable_inputs(0)->mutable_contents()->add_fp64_contents(v);
    return request;
  };
  // The same one-row request with the doubles in raw form: {1, 1e39} becomes a shape of [1, 2] and
  // 16 bytes. Together with fp64_typed it makes sure that the range is checked whichever way the
  // values arrive.
  auto fp64_raw = [](const std::string& model, const std::string& name,
                     const std::vector<double>& values) {
    return grpc_request(
        model, {name, "FP64", {1, static_cast<int64_t>(values.size())}, raw_bytes(values)});
  };
  // Raw contents are judged by bytes and typed contents by elements. Three floats are 12 bytes
  // where [1, 4] of FP32 needs 4 * 4 = 16, and four floats are 16 bytes where FP64 needs 4 * 8 =
  // 32, while typed values are reported as "3 elements". Three of the labels are used again after
  // the call to choose which answers to inspect, so a change to one of them must be made in both
  // places.
  const std::vector<Case> cases = {
      {"FP64 beyond FLOAT32, typed", fp64_typed("iris", "features", {5.1, 3.5, 1e300, 0.2}),
       invalid, "input 'features' element 2 is 1e+300" + beyond_floats("iris")},
      {"FP64 beyond FLOAT32, raw", fp64_raw("breast_cancer", "measurements", {-1e300, 1, 2, 3}),
       invalid, "input 'measurements' element 0 is -1e+300" + beyond_floats("breast_cancer")},
      {"FP64 beyond FLOAT32, no inputs declared", fp64_raw("echo_undeclared", "x", {1, 1e39}),
       invalid, "input 'x' element 1 is 1e+39" + beyond_floats("echo_undeclared")},
      {"FP64 rounded to the nearest FLOAT32 within its range",
       fp64_typed("echo_wide", "x",
                  {3.4028235e38, -3.4028235e38, 1e-300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       grpc::StatusCode::OK, ""},
      {"no inputs declared: each input by its name", fp64_raw("echo_undeclared", "x", {1, 2.5, 3}),
       grpc::StatusCode::OK, ""},
      {"12 raw bytes for FP32 [1, 4]",
       grpc_request("breast_cancer",
                    {"measurements", "FP32", {1, 4}, raw_bytes(std::vector<float>{1, 2, 3})}),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'measurements' has 12 bytes, shape [1, 4] of FP32 needs 16"},
      {"FP64 declared with 16 bytes for [1, 4]",
       grpc_request("breast_cancer",
                    {"measurements", "FP64", {1, 4}, raw_bytes(std::vector<float>{1, 2, 3, 4})}),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'measurements' has 16 bytes, shape [1, 4] of FP64 needs 32"},
      {"3 typed values for [1, 4]", typed("iris", "features", {1, 4}, 3),
       grpc::StatusCode::INVALID_ARGUMENT, "input 'features' has 3 elements, shape [1, 4] needs 4"},
      {"8 typed values for [1, 4]", typed("iris", "features", {1, 4}, 8),
       grpc::StatusCode::INVALID_ARGUMENT, "input 'features' has 8 elements, shape [1, 4] needs 4"},
      {"6 typed values for [-1, 4]", typed("iris", "features", {-1, 4}, 6),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' has 6 elements, shape [-1, 4] needs a multiple of 4"},
      {"300 for INT8", int8_300, grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' element 0 is 300; INT8 takes integers from -128 to 127"},
      {"BYTES in raw contents", grpc_request("echo_text", {"s", "BYTES", {1, 1}, "a"}),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 's' of datatype BYTES must use bytes_contents, not raw_input_contents"},
      {"14 columns to a declared 13", typed("echo_wide", "x", {1, 14}, 14),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'x' has 14 columns; model 'echo_wide' declares 13"},
      {"3 columns to a declared 4", typed("iris", "features", {1, 3}, 3),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' has 3 columns; model 'iris' declares 4"},
      {"an output the model does not have", no_such_output, grpc::StatusCode::INVALID_ARGUMENT,
       "model 'iris' has no output 'nope'"},
      {"text for a numeric input",
       grpc_request("breast_cancer",
                    {"measurements", "BYTES", {1, 4}, "", {"15.11", "19.26", "0.144", "0.1288"}}),
       invalid, "input 'measurements' is text; model 'breast_cancer' reads FLOAT32"},
      {"numbers for a text input",
       grpc_request("echo_text", {"s", "FP32", {1, 1}, raw_bytes(std::vector<float>{1})}), invalid,
       "input 's' is numeric; model 'echo_text' reads STRING"},
      {"a name the text model does not declare",
       grpc_request("text", {"texts", "BYTES", {1, 1}, "", {"hello"}}), invalid,
       "model 'text' has no input 'texts'; it declares 'text'"},
      {"a name the model does not declare",
       grpc_request("breast_cancer", {"x", "FP32", {1, 4}, raw_bytes(flower)}), invalid,
       "model 'breast_cancer' has no input 'x'; it declares 'measurements'"},
      {"a declared input sent alone is read by its name",
       grpc_request("echo_columns", {"b", "FP32", {1, 2}, raw_bytes(std::vector<float>{1, 2})}),
       invalid, "input 'a' is missing; model 'echo_columns' declares 'a', 'b'"},
      {"a declared input left out", grpc_request("echo_pair", age), invalid,
       "input 'city' is missing; model 'echo_pair' declares 'age', 'city'"},
      {"no inputs", grpc_request("iris", std::vector<GrpcInput>{}), invalid,
       "input 'features' is missing; model 'iris' declares 'features'"},
      {"an input sent twice", grpc_request("iris", {features, features}), invalid,
       "input 'features' is sent twice; model 'iris' reads each input once"},
      {"an unknown input beside the declared one",
       grpc_request("iris",
                    {features, {"extra", "FP32", {1, 1}, raw_bytes(std::vector<float>{0})}}),
       invalid, "model 'iris' has no input 'extra'; it declares 'features'"},
      {"inputs of 1 and 3 rows",
       grpc_request("echo_pair", {age, {"city", "BYTES", {3, 1}, "", {"a", "b", "c"}}}), invalid,
       "input 'age' has 1 row, input 'city' has 3 rows; model 'echo_pair' reads its inputs row "
       "by row"},
      {"[1, 2, 2] for [-1, 4]",
       grpc_request("iris", {"features", "FP32", {1, 2, 2}, raw_bytes(flower)}), invalid,
       "input 'features' has shape [1, 2, 2]; model 'iris' declares [-1, 4]"},
      {"[1, 1, 4] for [-1, 4]",
       grpc_request("iris", {"features", "FP32", {1, 1, 4}, raw_bytes(flower)}), invalid,
       "input 'features' has shape [1, 1, 4]; model 'iris' declares [-1, 4]"},
      {"a number and a text by their names", grpc_request("echo_pair", {age, city}),
       grpc::StatusCode::OK, ""},
      {"one tensor, a column for each one-column input",
       grpc_request("echo_columns",
                    {"x", "FP32", {2, 2}, raw_bytes(std::vector<float>{1, 2, 3, 4})}),
       grpc::StatusCode::OK, ""},
      {"BYTES contents are text", bytes_as_text, grpc::StatusCode::OK, ""},
      {"-1 filled from a count it divides", typed("echo_wide", "x", {-1, 13}, 26),
       grpc::StatusCode::OK, ""},
      {"no contents", grpc_request("iris", {"features", "FP32", {1, 4}, ""}),
       grpc::StatusCode::INVALID_ARGUMENT, "input 'features' has no data"},
      {"raw and typed contents both", raw_and_typed, grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' has values in both raw_input_contents and fp32_contents"},
      {"fp64_contents for FP32", fp64_for_fp32, grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' of datatype FP32 has values in fp64_contents, not fp32_contents"},
      {"more raw entries than inputs", two_raw_entries, grpc::StatusCode::INVALID_ARGUMENT,
       "raw_input_contents has 2 entries for 1 input"},
      {"raw BOOL bytes other than 0 and 1",
       grpc_request("iris",
                    {"features", "BOOL", {1, 4}, raw_bytes(std::vector<uint8_t>{1, 2, 0, 0})}),
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' element 1 in raw_input_contents is the byte 2; BOOL takes the bytes 0 and "
       "1"},
      {"FP16 in typed contents", typed_halves, grpc::StatusCode::INVALID_ARGUMENT,
       "input 'features' of datatype FP16 must use raw_input_contents, not bytes_contents"},
      {"no contents for a shape of no elements",
       grpc_request("echo_wide", {"x", "FP32", {0, 13}, ""}), grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    inference::ModelInferResponse response;
    // A ClientContext serves a single call and cannot be reused, so it is created afresh for each
    // case, as is the response.
    grpc::ClientContext context;
    const grpc::Status status = stub->ModelInfer(&context, c.request, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // Checked for accepted requests too, where both sides are empty.
    EXPECT_EQ(status.error_message(), c.message);
    // The doubles 1, 2.5 and 3 are sent and must come back as floats, 12 bytes instead of 24. All
    // three are exact in both types, so the bytes can be compared directly. The input's own name
    // must come back as well, since the model declares none.
    if (c.label == "no inputs declared: each input by its name") {
      // Stops the test before an output that is not there is read by index.
      ASSERT_EQ(response.outputs_size(), 1);
      EXPECT_EQ(response.outputs(0).name(), "x");
      EXPECT_EQ(response.raw_output_contents(0), raw_bytes(std::vector<float>{1, 2.5, 3}));
    }
    // The first value sent, 3.4028235e38, is slightly above the largest float and nearer to it
    // than to anything beyond, so exactly that float must come back, and not infinity.
    if (c.label == "FP64 rounded to the nearest FLOAT32 within its range") {
      ASSERT_EQ(response.raw_output_contents_size(), 1);
      const std::string& raw = response.raw_output_contents(0);
      // Thirteen columns of 4 bytes make 52. The size is settled first because the copy below
      // reads from the start of this string.
      ASSERT_EQ(raw.size(), 13 * sizeof(float));
      float first = 0;
      // Copied out because the bytes of a string need not be aligned for a float.
      std::memcpy(&first, raw.data(), sizeof first);
      EXPECT_EQ(first, std::numeric_limits<float>::max());
    }
    // The input is sent as BYTES, but the answer names its datatype STRING and carries the texts
    // in bytes_contents. Looking at the second text shows that both rows arrived and kept their
    // order.
    if (c.label == "BYTES contents are text") {
      ASSERT_EQ(response.outputs_size(), 1);
      EXPECT_EQ(response.outputs(0).datatype(), "STRING");
      ASSERT_EQ(response.outputs(0).contents().bytes_contents_size(), 2);
      EXPECT_EQ(response.outputs(0).contents().bytes_contents(1), "b");
    }
  }
}

// FP16 values reach the model as the floats of their halves: the answer is FP32's for those
// floats, over REST (numbers read to the nearest half) and over gRPC (raw halves).
TEST(RequestsReadAsSentTest, HalvesAnswerAsTheirFloats) {
  auto server = start_models_server();
  ASSERT_TRUE(server);
  // These are the exact values of the halves below, written as floats, and not the decimals 5.1,
  // 3.5, 1.4 and 0.2 themselves. Just 3.5 is the same in both.
  const std::vector<float> floats = {5.1015625f, 3.5f, 1.400390625f, 0.199951171875f};
  // The same four numbers as bit patterns, in the same order. 0x451A has exponent bits 17, a
  // factor of 2^(17-15) = 4, and fraction bits 282, so it is 4 * (1 + 282/1024) = 5.1015625. A
  // change to one list needs the matching change in the other.
  const std::vector<uint16_t> halves = {0x451A, 0x4300, 0x3D9A, 0x3266};

  // Here the server has to do the rounding. Halves between 4 and 8 are 1/256 apart, so 5.1 lies
  // between 5.09765625 and 5.1015625 and goes to the latter, which is nearer.
  const HttpResponse as_halves = post_infer(
      server->rest_port(), "iris", body(input("features", "FP16", "[1,4]", "[5.1,3.5,1.4,0.2]")));
  // The decimals are written out in full, so that reading them as FP32 gives the halves' values
  // without further rounding.
  const HttpResponse as_floats = post_infer(
      server->rest_port(), "iris",
      body(input("features", "FP32", "[1,4]", "[5.1015625,3.5,1.400390625,0.199951171875]")));
  // Without this check, two identical error bodies would satisfy the comparison that follows.
  EXPECT_EQ(as_halves.status, 200) << as_halves.body;
  EXPECT_EQ(as_halves.body, as_floats.body);

  auto stub = grpc_stub(server->grpc_port());
  // Returns the whole response as bytes, so the comparison covers names, datatypes, shapes and
  // values at once. A failed call is recorded as a test failure, but the function still returns,
  // and the comparison below runs in any case.
  auto answer = [&](const inference::ModelInferRequest& request) {
    inference::ModelInferResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub->ModelInfer(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.SerializeAsString();
  };
  // The halves take 8 bytes and the floats 16 for the same shape, so the server has to go by the
  // datatype to split the raw contents. No decimal text is involved, which makes this a check of
  // the conversion from half to float without any rounding.
  EXPECT_EQ(answer(grpc_request("iris", {"features", "FP16", {1, 4}, raw_bytes(halves)})),
            answer(grpc_request("iris", {"features", "FP32", {1, 4}, raw_bytes(floats)})));
}

}  // namespace
}  // namespace requests_read_as_sent_test
}  // namespace zyvo_e2e
