/*
 * Pins the JSON text that OipCodec::build_infer_response_json produces for named output tensors,
 * down to the byte. One test runs a table of small hand-written bodies, and another builds the
 * same response as an nlohmann-json value and compares against its dump. The remaining tests cover
 * a call without specs, how a large body is charged to the process-wide MemoryBudget, and the
 * errors for strings that are not UTF-8. The budget test changes the limit of the shared budget,
 * so it has to restore that limit before it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/core/working_memory.h"
#include "server/protocol/oip_codec.h"
#include "support/declared_outputs.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace oip_json_response_test {
namespace {

using ::zyvo::rt::testing::float_output_specs;
using ::zyvo::rt::testing::raw_tensor;
using ::zyvo::rt::testing::StatusIs;
using ::zyvo::rt::testing::string_tensor;

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::OutputSpec;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using zyvo_server::OipCodec;

// Takes the tensor by value and moves it into the map, so callers can pass a temporary or give up
// a local with std::move.
TensorMap one(const std::string& name, Tensor t) {
  TensorMap m;
  m.emplace(name, std::move(t));
  return m;
}

struct Case {
  const char* label;
  // An empty id means the expected body has no "id" key at all, not an empty string.
  std::string id;
  TensorMap outputs;
  // Empty specs mean the outputs are taken from the map alone. Cases that leave this empty hold a
  // single output, so their expected text does not depend on the map's iteration order.
  std::vector<OutputSpec> specs;
  std::string body;
};

TEST(OipJsonResponse, WritesBodiesByteForByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  static const float view_values[2] = {1.5f, -3.0f};
  // The dense tensor's own elements are 0.0, so the expected 1.5 and -3.0 can appear only if the
  // writer reads the external values.
  Tensor view = Tensor::dense(DataType::FLOAT32, 1, 2);
  view.extras = std::make_unique<Tensor::Extras>();
  view.extras->external = view_values;

  // Cases are pushed one at a time because a braced vector initialiser copies its elements, while
  // push_back can move the tensors out of each temporary.
  std::vector<Case> cases;
  // An integral float keeps its fraction: 2.0f is written as 2.0, not 2. Elements are separated by
  // bare commas with no spaces.
  cases.push_back(
      {"float output",
       "",
       one("y", Tensor::from_floats(1, 2, {0.5f, 2.0f})),
       {},
       R"({"model_name":"m","outputs":[{"data":[0.5,2.0],"datatype":"FP32","name":"y","shape":[1,2]}]})"});
  // Keys stand in alphabetical order, which puts "id" ahead of "model_name" and "data" ahead of
  // "datatype", matching the sorted objects the JSON library dumps.
  cases.push_back(
      {"id comes first",
       "r1",
       one("y", Tensor::from_floats(1, 2, {0.5f, 2.0f})),
       {},
       R"({"id":"r1","model_name":"m","outputs":[{"data":[0.5,2.0],"datatype":"FP32","name":"y","shape":[1,2]}]})"});
  {
    TensorMap m;
    m.emplace("a", Tensor(1, 1, 1.0f));
    m.emplace("b", Tensor(1, 1, 2.0f));
    m.emplace("c", Tensor(1, 1, 3.0f));
    cases.push_back(
        {"spec order, unnamed outputs left out", "", std::move(m), float_output_specs({"b", "a"}),
         R"({"model_name":"m","outputs":[{"data":[2.0],"datatype":"FP32","name":"b","shape":[1,1]},)"
         R"({"data":[1.0],"datatype":"FP32","name":"a","shape":[1,1]}]})"});
  }
  // The map holds only "a" while the spec asks for "z". The call still succeeds, and the outputs
  // array is empty.
  cases.push_back({"spec without an output", "", one("a", Tensor(1, 1, 1.0f)),
                   float_output_specs({"z"}), R"({"model_name":"m","outputs":[]})"});
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. Going through a
  // double would turn it into 9007199254740992, so this case fails if the writer stops reading
  // int64 elements directly.
  cases.push_back(
      {"integers written as integers, exactly",
       "",
       one("i", raw_tensor<int64_t>(DataType::INT64, 1, 4,
                                    {3, -7, INT64_C(9007199254740993), INT64_MIN})),
       {},
       R"({"model_name":"m","outputs":[{"data":[3,-7,9007199254740993,-9223372036854775808],"datatype":"INT64","name":"i","shape":[1,4]}]})"});
  // The specs come from float_output_specs, yet the expected datatypes are the integer ones: specs
  // choose and order the outputs, while the datatype follows the tensor. They are needed here
  // because five outputs in one map need a fixed order. INT8, INT64 and UINT64 have cases of their
  // own.
  cases.push_back(
      {"every integer width", "",
       [] {
         TensorMap m;
         m.emplace("a", raw_tensor<int16_t>(DataType::INT16, 1, 2, {-32768, 32767}));
         // The minimum is spelled as a subtraction because 2147483648 does not fit in an int.
         m.emplace("b", raw_tensor<int32_t>(DataType::INT32, 1, 1, {-2147483647 - 1}));
         m.emplace("c", raw_tensor<uint8_t>(DataType::UINT8, 1, 2, {0, 255}));
         m.emplace("d", raw_tensor<uint16_t>(DataType::UINT16, 1, 1, {65535}));
         m.emplace("e", raw_tensor<uint32_t>(DataType::UINT32, 1, 1, {4294967295u}));
         return m;
       }(),
       float_output_specs({"a", "b", "c", "d", "e"}),
       R"({"model_name":"m","outputs":[{"data":[-32768,32767],"datatype":"INT16","name":"a","shape":[1,2]},)"
       R"({"data":[-2147483648],"datatype":"INT32","name":"b","shape":[1,1]},)"
       R"({"data":[0,255],"datatype":"UINT8","name":"c","shape":[1,2]},)"
       R"({"data":[65535],"datatype":"UINT16","name":"d","shape":[1,1]},)"
       R"({"data":[4294967295],"datatype":"UINT32","name":"e","shape":[1,1]}]})"});
  cases.push_back(
      {"sparse integers",
       "",
       one("k",
           [] {
             // Starts as a float CSR tensor with one stored entry, in column 1 of row 0, and a
             // default of 2. The lines below turn it into an INT64 tensor, so the row writes as
             // 2,7,2.
             Tensor t = Tensor::sparse_csr_f32(1, 3, {7.0f}, {1}, {0, 1}, 2.0f);
             t.dtype = DataType::INT64;
             t.extras->csr->values = {};
             // The stored values are raw bytes, so the float 7 must be replaced with the eight
             // bytes of an int64. Changing the dtype alone would leave four float bytes to be read
             // as an integer.
             const int64_t seven = 7;
             const auto* bytes = reinterpret_cast<const unsigned char*>(&seven);
             t.extras->csr->values.assign(bytes, bytes + sizeof seven);
             return t;
           }()),
       {},
       R"({"model_name":"m","outputs":[{"data":[2,7,2],"datatype":"INT64","name":"k","shape":[1,3]}]})"});
  // Booleans are expected as the numbers 1.0 and 0.0, not as true and false.
  cases.push_back(
      {"booleans",
       "",
       one("b", raw_tensor<uint8_t>(DataType::BOOL, 1, 2, {1, 0})),
       {},
       R"({"model_name":"m","outputs":[{"data":[1.0,0.0],"datatype":"BOOL","name":"b","shape":[1,2]}]})"});
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so it needs an unsigned
  // path of its own.
  cases.push_back(
      {"largest unsigned",
       "",
       one("u", raw_tensor<uint64_t>(DataType::UINT64, 1, 1, {UINT64_MAX})),
       {},
       R"({"model_name":"m","outputs":[{"data":[18446744073709551615],"datatype":"UINT64","name":"u","shape":[1,1]}]})"});
  cases.push_back(
      {"small signed",
       "",
       one("s", raw_tensor<int8_t>(DataType::INT8, 2, 1, {-128, 5})),
       {},
       R"({"model_name":"m","outputs":[{"data":[-128,5],"datatype":"INT8","name":"s","shape":[2,1]}]})"});
  // JSON has no NaN or infinity, so both become null. The 0.1f shows that floats are widened to
  // double before printing, which gives 0.10000000149011612 instead of 0.1.
  cases.push_back(
      {"NaN and infinity as null",
       "",
       one("y", Tensor::from_floats(1, 3, {nan, inf, 0.1f})),
       {},
       R"({"model_name":"m","outputs":[{"data":[null,null,0.10000000149011612],"datatype":"FP32","name":"y","shape":[1,3]}]})"});
  // The elements are nonzero on purpose: the expected zeros come from the datatype, not from the
  // data.
  cases.push_back(
      {"FP16 writes zeros",
       "",
       one("h", raw_tensor<uint16_t>(DataType::FLOAT16, 1, 2, {0x3C00, 0x4000})),
       {},
       R"({"model_name":"m","outputs":[{"data":[0.0,0.0],"datatype":"FP16","name":"h","shape":[1,2]}]})"});
  cases.push_back(
      {"BYTES writes zeros",
       "",
       one("x", raw_tensor<uint8_t>(DataType::BYTES, 1, 2, {7, 9})),
       {},
       R"({"model_name":"m","outputs":[{"data":[0.0,0.0],"datatype":"BYTES","name":"x","shape":[1,2]}]})"});
  cases.push_back(
      {"unspecified type named BYTES",
       "",
       one("x", raw_tensor<uint8_t>(DataType::UNSPECIFIED, 1, 2, {7, 9})),
       {},
       R"({"model_name":"m","outputs":[{"data":[0.0,0.0],"datatype":"BYTES","name":"x","shape":[1,2]}]})"});
  cases.push_back(
      {"scalar layout",
       "",
       one("y", Tensor(1, 1, -0.25f)),
       {},
       R"({"model_name":"m","outputs":[{"data":[-0.25],"datatype":"FP32","name":"y","shape":[1,1]}]})"});
  // Row offsets {0, 1, 1} give row 0 one stored entry and row 1 none. The 7 lands in row 0, column
  // 1, and the other five cells take the default 0.5.
  cases.push_back(
      {"sparse with default",
       "",
       one("p", Tensor::sparse_csr_f32(2, 3, {7.0f}, {1}, {0, 1, 1}, 0.5f)),
       {},
       R"({"model_name":"m","outputs":[{"data":[0.5,7.0,0.5,0.5,0.5,0.5],"datatype":"FP32","name":"p","shape":[2,3]}]})"});
  cases.push_back(
      {"external view",
       "",
       one("v", std::move(view)),
       {},
       R"({"model_name":"m","outputs":[{"data":[1.5,-3.0],"datatype":"FP32","name":"v","shape":[1,2]}]})"});
  // The expected text is an ordinary literal because a raw string would not turn \xC3\xA9 into
  // bytes. The two-byte character passes through as it is, while the quote and newline are
  // escaped.
  cases.push_back({"strings unescaped UTF-8, escaped quotes",
                   "",
                   one("s", string_tensor(1, 2, {"\xC3\xA9", "a\"b\n"})),
                   {},
                   "{\"model_name\":\"m\",\"outputs\":[{\"data\":[\"\xC3\xA9\",\"a\\\"b\\n\"],"
                   "\"datatype\":\"STRING\",\"name\":\"s\",\"shape\":[1,2]}]}"});
  // The shape asks for two strings but one is given. The missing element is written as an empty
  // string, so the data still matches the shape.
  cases.push_back(
      {"short string list",
       "",
       one("s", string_tensor(2, 1, {"a"})),
       {},
       R"({"model_name":"m","outputs":[{"data":["a",""],"datatype":"STRING","name":"s","shape":[2,1]}]})"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto body = OipCodec::build_infer_response_json("m", c.id, c.outputs, c.specs);
    // ASSERT ends the whole test at the first failed build, whereas a body that merely differs
    // lets the later cases run.
    ASSERT_TRUE(body.ok()) << body.message();
    EXPECT_EQ(body.value(), c.body);
  }
}

// The body is written straight into text, not through nlohmann-json's value tree, yet must keep
// the bytes that library's dump gives: numbers of every magnitude (exponent thresholds, integral
// values, subnormals, the extremes) and strings with every escape, in the library's own form.
TEST(OipJsonResponse, WritesTheBytesOfTheJsonLibrarysDump) {
  std::vector<double> numbers = {0.0, -0.0, 0.1, 1.0 / 3, -2.5e-3, 0.30000000000000004, 4.35};
  // The 31 exponents add two numbers each. With the 7 above and the 5 below that makes 74, which
  // must equal the 2 by 37 shape of output "d"; change the shape when adding numbers.
  for (int e = -8; e <= 22; ++e) {
    numbers.push_back(std::pow(10.0, e));
    numbers.push_back(-1.5 * std::pow(10.0, e) + 1);
  }
  for (const double edge : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                            9007199254740993.0, 18446744073709551615.0}) {
    numbers.push_back(edge);
  }
  const std::vector<float> floats = {0.1f, 16777217.0f, 3.4028235e38f, 1e-45f, -7.25f, 1e-7f};
  // The string that starts with a NUL is given an explicit length of 4, since construction from a
  // plain literal would stop at the NUL and leave it empty.
  const std::vector<std::string> strings = {"",
                                            "a\"b\\c/",
                                            "\b\f\n\r\t",
                                            std::string("\0\x01\x1f\x7f", 4),
                                            "\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
                                            "plain"};
  TensorMap outputs;
  outputs.emplace("d", raw_tensor<double>(DataType::FLOAT64, 2, 37, numbers));
  outputs.emplace("f", Tensor::from_floats(3, 2, floats));
  outputs.emplace("s\"\n", string_tensor(2, 3, strings));
  outputs.emplace("i", raw_tensor<int32_t>(DataType::INT32, 1, 2, {-2147483647 - 1, 7}));
  const std::vector<OutputSpec> specs = float_output_specs({"d", "f", "s\"\n", "i"});

  // The object sorts its keys, so setting model_name before id does not affect the dump.
  nlohmann::json body = nlohmann::json::object();
  body["model_name"] = "m\t";
  body["id"] = "r\"1";
  body["outputs"] = nlohmann::json::array();
  for (const OutputSpec& spec : specs) {
    const Tensor& t = outputs.at(spec.name);
    nlohmann::json data = nlohmann::json::array();
    for (int r = 0; r < t.rows; ++r) {
      for (int c = 0; c < t.cols; ++c) {
        // Strings are read from the flat row-major list, where cell (r, c) is at r * cols + c; the
        // numeric branches go through get.
        if (t.dtype == DataType::STRING) {
          data.push_back(t.str_data()[r * t.cols + c]);
        } else if (t.dtype == DataType::INT32) {
          data.push_back(static_cast<int64_t>(t.get(r, c)));  // integers as integers
        } else {
          data.push_back(t.get(r, c));
        }
      }
    }
    nlohmann::json out = nlohmann::json::object();
    out["data"] = std::move(data);
    out["datatype"] = std::string(OipCodec::zyvo_to_oip_dtype(t.dtype));
    out["name"] = spec.name;
    out["shape"] = nlohmann::json::array({t.rows, t.cols});
    body["outputs"].push_back(std::move(out));
  }
  auto written = OipCodec::build_infer_response_json("m\t", "r\"1", outputs, specs);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(written.value(), body.dump());
}

// With no specs no order is promised, so either order of the two outputs is accepted.
TEST(OipJsonResponse, WithoutSpecsWritesEveryOutput) {
  TensorMap m;
  m.emplace("a", Tensor(1, 1, 1.0f));
  m.emplace("b", Tensor(1, 1, 2.0f));
  auto body = OipCodec::build_infer_response_json("m", "", m, {});
  ASSERT_TRUE(body.ok()) << body.message();
  const std::string a = R"({"data":[1.0],"datatype":"FP32","name":"a","shape":[1,1]})";
  const std::string b = R"({"data":[2.0],"datatype":"FP32","name":"b","shape":[1,1]})";
  const std::string ab = R"({"model_name":"m","outputs":[)" + a + "," + b + "]}";
  const std::string ba = R"({"model_name":"m","outputs":[)" + b + "," + a + "]}";
  EXPECT_TRUE(body.value() == ab || body.value() == ba) << body.value();
}

// A large body is held from the budget as it is written: the same bytes as without a hold, at
// least as much held as written and at most a step more, refused UNAVAILABLE when the budget
// cannot give it now, and REQUEST_TOO_LARGE when it is larger than the whole budget. Small bodies
// never touch the budget.
TEST(OipJsonResponse, ALargeBodyIsHeldFromTheBudgetAsItIsWritten) {
  using zyvo::rt::impl::BudgetHold;
  using zyvo::rt::impl::MemoryBudget;
  // Together the outputs write about 2.06 MB: 300000 times "0.0," and 20000 times 43 bytes of
  // quoted word and comma. The limits below depend on this size.
  TensorMap outputs;
  outputs.emplace("p", Tensor::dense(DataType::FLOAT64, 1000, 300));  // 0.0 each: ~1.2 MB
  std::vector<std::string> words(20000, std::string(40, 'w'));
  outputs.emplace("w", string_tensor(20000, 1, words));  // ~860 KB
  const auto plain = OipCodec::build_infer_response_json("m", "", outputs, {});
  ASSERT_TRUE(plain.ok()) << plain.message();

  // The budget is shared by the process, so checks and limits are relative to what is already in
  // use.
  const uint64_t before = MemoryBudget::process().in_use();
  const uint64_t limit_before = MemoryBudget::process().limit();
  {
    BudgetHold hold;
    const auto held = OipCodec::build_infer_response_json("m", "", outputs, {}, &hold);
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_EQ(held.value(), plain.value());
    EXPECT_GE(hold.bytes(), held.value().size());
    EXPECT_LE(hold.bytes(), held.value().size() + (uint64_t{1} << 20));
    // The hold's bytes are exactly what the process budget gained, and leaving the scope gives
    // them back.
    EXPECT_EQ(MemoryBudget::process().in_use(), before + hold.bytes());
  }
  EXPECT_EQ(MemoryBudget::process().in_use(), before);

  // With 3 MiB available and 2 MiB taken by another hold, 1 MiB is left. The body would fit the
  // whole budget but not what remains, hence UNAVAILABLE.
  MemoryBudget::process().set_limit(before + (uint64_t{3} << 20));
  {
    BudgetHold other;
    other.hold(uint64_t{2} << 20);
    BudgetHold hold;
    const auto refused = OipCodec::build_infer_response_json("m", "", outputs, {}, &hold);
    EXPECT_EQ(refused.status().code(), ErrorCode::UNAVAILABLE);
    EXPECT_THAT(refused.message(), ::testing::HasSubstr("the server's working-memory budget of "));
  }
  // Now the room is 1 MiB, less than the body needs even with no other hold, so the error is the
  // permanent one.
  MemoryBudget::process().set_limit(before + (uint64_t{1} << 20));
  {
    BudgetHold hold;
    const auto refused = OipCodec::build_infer_response_json("m", "", outputs, {}, &hold);
    EXPECT_EQ(refused.status().code(), ErrorCode::REQUEST_TOO_LARGE);
    EXPECT_THAT(refused.message(),
                ::testing::HasSubstr("more than the server's whole working-memory budget of "));
    BudgetHold small;
    EXPECT_TRUE(
        OipCodec::build_infer_response_json("m", "", one("y", Tensor(1, 1, 2.0f)), {}, &small)
            .ok());
    EXPECT_EQ(small.bytes(), 0u);
  }
  // The checks made under the lowered limits are EXPECT, not ASSERT, so a failure still reaches
  // this restore.
  MemoryBudget::process().set_limit(limit_before);
  EXPECT_EQ(MemoryBudget::process().in_use(), before);
}

TEST(OipJsonResponse, InvalidUtf8FailsWithAMessage) {
  struct Failure {
    const char* label;
    std::string model;
    std::string id;
    std::string output;
    std::string value;
    std::string message;
  };
  // Each row has one bad string. 0xFF never occurs in UTF-8, 0xC3 opens a two-byte sequence, and
  // 0xE2 0x82 is a three-byte sequence missing its last byte. A bad value is reported with its
  // output's name, but a bad name is not echoed in the message.
  const std::vector<Failure> failures = {
      {"lone byte in a value", "m", "", "label", "\xFF",
       "output 'label' holds a string that is not valid UTF-8"},
      {"cut-off sequence in a value", "m", "", "label", "ok\xC3",
       "output 'label' holds a string that is not valid UTF-8"},
      {"output name", "m", "", "l\xFF", "a", "an output name is not valid UTF-8"},
      {"model name", "m\xFF", "", "label", "a", "model name is not valid UTF-8"},
      {"request id", "m", "\xE2\x82", "label", "a", "request id is not valid UTF-8"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.label);
    auto body = OipCodec::build_infer_response_json(
        f.model, f.id, one(f.output, string_tensor(1, 1, {f.value})), {});
    EXPECT_THAT(body, StatusIs(ErrorCode::RUNTIME_ERROR, f.message));
  }
}

}  // namespace
}  // namespace oip_json_response_test
