/*
 * Loads small identity models whose verification or warm-up cases run during the load, and
 * compares the exact error text. Since the node copies x to y, the tensor fed as input is also the
 * answer, and a case sets up a match or mismatch just by choosing two value lists. The text is
 * parsed, serialized and loaded by load_error, which turns the exception into a string and gives
 * an empty one when the load succeeds. That lets passing and failing cases share a table. One test
 * instead switches verification off and expects a model with a wrong expected value to load.
 */
#include "runtime/loader/verification.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/loader/model_loader.h"
#include "runtime/loader/test_messages.h"

namespace verification_test {
namespace {

// An identity model x -> y whose one verification case feeds `actual` (as x) and expects
// `expected` (as y); both are float32 lists of the given shapes.
std::string verified_identity(const std::string& actual_shape, const std::string& actual,
                              const std::string& expected_shape, const std::string& expected,
                              const std::string& tolerance) {
  // Value lists are passed with their brackets, as in "[1, 2]". The tolerance text goes beside the
  // cases, not inside one, and an empty text leaves the defaults in force. The declared shapes are
  // open, so only the entries decide the sizes.
  return R"pb(
    inputs { name: "x" type { shape: [-1, -1] } }
    outputs { name: "y" type { shape: [-1, -1] } }
    nodes { name: "copy" domain: "zyvo.core" op: "Identity"
            inputs { name { value: "x" } } outputs { name: "y" } }
    tensor_entries { id: "in" dense { name: "x" type { shape: )pb" +
         actual_shape + " } float32_data { values: " + actual + R"pb( } } }
    tensor_entries { id: "out" dense { name: "y" type { shape: )pb" +
         expected_shape + " } float32_data { values: " + expected + R"pb( } } }
    verification { cases { inputs { id: "in" } expected_outputs { id: "out" } } )pb" +
         tolerance + " }";
}

std::string load_error(const std::string& text) {
  const std::string bytes = parse_text<zyvo::ZYVOModel>(text).SerializeAsString();
  try {
    // Default options leave verification and warm-up switched on. An exception that is not a
    // std::runtime_error is not caught and fails the test.
    zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), {});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Pins when two elements count as equal, including NaN, infinity and tolerances that are not plain
// numbers.
TEST(VerificationTest, ElementMatching) {
  struct Case {
    const char* label;
    std::string actual;
    std::string expected;
    std::string tolerance;
    std::string error;  // empty: the case passes
  };
  const std::string mismatch = "verification case 0: output 'y' mismatch at element 0: ";
  // The printed tolerances follow atol + rtol * |expected| with defaults 1e-6 and 1e-5: 0.000001
  // for 0, 0.000011 for 1 and 0.000021 for 2. An element fails only if its difference exceeds
  // that, so a NaN on either side passes, and so does a NaN tolerance. An infinite expected value
  // makes the tolerance infinite too and passes. With atol 0 a difference of 0.0000005 fails,
  // though six decimals print it as 0.000000.
  const Case cases[] = {
      {"inside the default tolerance", "[1.00001]", "[1]", "", ""},
      {"outside the default tolerance", "[0.000002]", "[0]", "",
       mismatch + "actual=0.000002 expected=0.000000 (diff=0.000002 tol=0.000001)"},
      {"later element", "[1, 2.5]", "[1, 2]", "",
       "verification case 0: output 'y' mismatch at element 1: actual=2.500000 expected=2.000000 "
       "(diff=0.500000 tol=0.000021)"},
      {"expected NaN matches anything", "[5]", "[nan]", "", ""},
      {"actual NaN matches a number", "[nan]", "[1]", "", ""},
      {"actual NaN matches NaN", "[nan]", "[nan]", "", ""},
      {"actual NaN matches with a NaN tolerance", "[nan]", "[1]",
       "tolerance { atol { string_value: 'loose' } }", ""},
      {"an element after a NaN is still compared", "[nan, 3]", "[1, 2]", "",
       "verification case 0: output 'y' mismatch at element 1: actual=3.000000 expected=2.000000 "
       "(diff=1.000000 tol=0.000021)"},
      {"a string tolerance passes every number", "[5]", "[0]",
       "tolerance { atol { string_value: 'loose' } }", ""},
      {"integer atol", "[0.9]", "[0]", "tolerance { atol { int_value: 1 } }", ""},
      {"integer atol exceeded", "[1.5]", "[0]", "tolerance { atol { int_value: 1 } }",
       mismatch + "actual=1.500000 expected=0.000000 (diff=1.500000 tol=1.000000)"},
      {"atol 0 is 0, not the default", "[0.0000005]", "[0]",
       "tolerance { atol { double_value: 0 } }",
       mismatch + "actual=0.000000 expected=0.000000 (diff=0.000000 tol=0.000000)"},
      {"infinite expected with positive rtol", "[3]", "[inf]", "", ""},
      {"infinite actual against a number", "[inf]", "[1]", "",
       mismatch + "actual=inf expected=1.000000 (diff=inf tol=0.000011)"},
  };
  for (const Case& c : cases) {
    // A comma in the actual list means two values, hence one row of two columns. The expected list
    // gets the same shape, so both must have the same length.
    const std::string shape = c.actual.find(',') == std::string::npos ? "[1, 1]" : "[1, 2]";
    EXPECT_EQ(load_error(verified_identity(shape, c.actual, shape, c.expected, c.tolerance)),
              c.error)
        << c.label;
  }
}

TEST(VerificationTest, ElementCountsNotShapesAreCompared) {
  // 1 x 3 expected against 3 x 1 actual: same count, compared in row-major order.
  EXPECT_EQ(load_error(verified_identity("[3, 1]", "[1, 2, 3]", "[1, 3]", "[1, 2, 3]", "")), "");
  // Three values against four: only now is there an error, and it prints the shapes and not the
  // counts.
  EXPECT_EQ(load_error(verified_identity("[1, 3]", "[1, 2, 3]", "[2, 2]", "[1, 2, 3, 4]", "")),
            "verification case 0: output 'y' shape mismatch: got 1x3 expected 2x2");
}

TEST(VerificationTest, ExpectedOutputsByName) {
  // Cases pick entries by id, while the name inside an entry decides which input or output it
  // belongs to; "y" and "wrong_y" are both values for y. The "side" node computes a value that is
  // not a declared output, and no entry with the name "absent" has a counterpart in the graph.
  const std::string identity = R"pb(
    inputs { name: "x" type { shape: [-1, 1] } }
    outputs { name: "y" type { shape: [-1, 1] } }
    nodes { name: "copy" domain: "zyvo.core" op: "Identity"
            inputs { name { value: "x" } } outputs { name: "y" } }
    nodes { name: "side" domain: "zyvo.core" op: "Identity"
            inputs { name { value: "x" } } outputs { name: "undeclared" } }
    tensor_entries { id: "in" dense { name: "x" float32_data { values: [1] } } }
    tensor_entries { id: "x_two" dense { name: "x" float32_data { values: [2] } } }
    tensor_entries { id: "no_rows" dense { name: "x" type { shape: [0, 1] } } }
    tensor_entries { id: "y" dense { name: "y" float32_data { values: [1] } } }
    tensor_entries { id: "wrong_y" dense { name: "y" float32_data { values: [2] } } }
    tensor_entries { id: "side" dense { name: "undeclared" float32_data { values: [1] } } }
    tensor_entries { id: "text" dense { name: "absent" type { dtype: STRING }
                                        string_data { values: ["t"] } } }
  )pb";
  struct Case {
    const char* label;
    std::string cases;
    std::string error;
  };
  // Case numbers start at 0. In the duplicate-input case, 'in' holds 1 and 'x_two' holds 2;
  // expecting 2 passes only if the later one replaced the earlier.
  const Case cases[] = {
      {"a string output is skipped",
       "cases { inputs { id: 'in' } expected_outputs { id: 'text' } }", ""},
      {"only declared outputs are returned",
       "cases { inputs { id: 'in' } expected_outputs { id: 'side' } }",
       "verification case 0: output 'undeclared' was not produced"},
      {"no rows, no outputs", "cases { inputs { id: 'no_rows' } expected_outputs { id: 'y' } }",
       "verification case 0: output 'y' was not produced"},
      {"no inputs, no outputs", "cases { expected_outputs { id: 'y' } }",
       "verification case 0: output 'y' was not produced"},
      {"the failing case is numbered",
       "cases { inputs { id: 'in' } expected_outputs { id: 'y' } } "
       "cases { inputs { id: 'in' } expected_outputs { id: 'wrong_y' } }",
       "verification case 1: output 'y' mismatch at element 0: actual=1.000000 expected=2.000000 "
       "(diff=1.000000 tol=0.000021)"},
      {"the later of two inputs of one name is fed",
       "cases { inputs { id: 'in' } inputs { id: 'x_two' } expected_outputs { id: 'wrong_y' } }",
       ""},
      {"no cases: the tolerance is not read", "tolerance { atol { string_value: 'x' } }", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(identity + "verification { " + c.cases + " }"), c.error) << c.label;
  }
}

TEST(VerificationTest, SwitchedOffAFailingModelLoads) {
  const std::string bytes =
      parse_text<zyvo::ZYVOModel>(verified_identity("[1]", "[1]", "[1]", "[2]", ""))
          .SerializeAsString();
  zyvo::rt::LoadOptions options;
  options.run_verification = false;
  EXPECT_NO_THROW(zyvo::rt::impl::load_from_bytes(bytes.data(), bytes.size(), options));
}

// A verification or warm-up case whose answer contradicts the declared output refuses the load,
// whether or not the case names that output among its expected ones.
TEST(VerificationTest, AnswersMeetTheirDeclarations) {
  struct Case {
    const char* label;
    std::string input;   // dtype and shape of x, and its entry's values
    std::string output;  // the declared type of y
    std::string error;   // empty: the model loads
  };
  const std::string numbers =
      "type { dtype: FLOAT32 shape: [1, 2] } float32_data { values: [1, 2] }";
  const std::string text = "type { dtype: STRING shape: [1, 1] } string_data { values: ['t'] }";
  // The declared width is the product of the dimensions after the first: [-1, 1, 2] gives 2 and
  // matches two columns. A -1 there, or a single dimension, declares no width, so nothing is
  // compared. Types must be the same, without widening FLOAT32 to FLOAT64, except that STRING and
  // BYTES both count as text.
  const Case cases[] = {
      {"the declared type and width", numbers, "dtype: FLOAT32 shape: [-1, 2]", ""},
      {"another type", numbers, "dtype: INT32 shape: [-1, 2]",
       "output 'y' answers FLOAT32; the model declares INT32"},
      {"FLOAT64 for FLOAT32", numbers, "dtype: FLOAT64 shape: [-1, 2]",
       "output 'y' answers FLOAT32; the model declares FLOAT64"},
      {"another width", numbers, "dtype: FLOAT32 shape: [-1, 3]",
       "output 'y' answers 2 columns; the model declares 3"},
      {"dimensions after the first multiply", numbers, "dtype: FLOAT32 shape: [-1, 1, 2]", ""},
      {"numbers for text", numbers, "dtype: STRING shape: [-1, 2]",
       "output 'y' answers FLOAT32; the model declares STRING"},
      {"text for numbers", text, "dtype: FLOAT32 shape: [-1, 1]",
       "output 'y' answers STRING; the model declares FLOAT32"},
      {"BYTES is text", text, "dtype: BYTES shape: [-1, 1]", ""},
      {"no type declared", numbers, "shape: [-1, 2]", ""},
      {"a DATE is not compared", numbers, "dtype: DATE shape: [-1, 2]", ""},
      {"no width declared: -1", numbers, "dtype: FLOAT32 shape: [-1, -1]", ""},
      {"no width declared: one dimension", numbers, "dtype: FLOAT32 shape: [-1]", ""},
  };
  for (const Case& c : cases) {
    // Adds the label to failures of both checks below, which would otherwise not tell which case
    // they belong to.
    SCOPED_TRACE(c.label);
    const std::string model = R"pb(
      inputs { name: "x" }
      outputs { name: "y" type { )pb" +
                              c.output + R"pb( } }
      nodes { name: "copy" domain: "zyvo.core" op: "Identity"
              inputs { name { value: "x" } } outputs { name: "y" } }
      tensor_entries { id: "in" dense { name: "x" )pb" +
                              c.input + R"pb( } }
    )pb";
    // No expected output is named, so values are not compared and only the declaration check can
    // refuse the load.
    const std::string verified = "verification { cases { inputs { id: 'in' } } }";
    const std::string warmed = "warmup { cases { inputs { id: 'in' } repeat: 3 } }";
    EXPECT_EQ(load_error(model + verified),
              c.error.empty() ? "" : "verification case 0: " + c.error);
    // Warm-up must give the same verdict as verification, under its own prefix. The case is
    // repeated three times but is still reported as case 0.
    EXPECT_EQ(load_error(model + warmed), c.error.empty() ? "" : "warm-up case 0: " + c.error);
  }
}

}  // namespace
}  // namespace verification_test
