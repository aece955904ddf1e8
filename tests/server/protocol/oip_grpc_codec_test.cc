/*
 * Drives the gRPC side of OipCodec in both directions with messages built in memory. Decoding
 * tests fill a request through add_input, then compare the tensors with expect_same or the refusal
 * with its error code and message. Raw entries belong to inputs by position, so the order in which
 * a case adds them matters. Encoding tests pass a tensor map with output specs and read back one
 * of two forms: raw entries beside the outputs when all are numeric, or typed contents inside each
 * output once a string is among them. The helper packed builds the bytes expected on either side.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/oip_codec.h"
#include "support/declared_outputs.h"
#include "support/status_matchers.h"
#include "support/tensor_builders.h"

namespace oip_grpc_codec_test {
namespace {

using ::zyvo::rt::testing::float_output_specs;
using ::zyvo::rt::testing::raw_tensor;
using ::zyvo::rt::testing::StatusIs;
using ::zyvo::rt::testing::string_tensor;

using inference::InferTensorContents;
using inference::ModelInferRequest;
using inference::ModelInferResponse;
using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::OutputSpec;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::TensorMap;
using zyvo_server::OipCodec;

// Copies the elements' memory as it stands, so the bytes are in the host's order. T must be stored
// contiguously: BOOL data uses uint8_t because std::vector<bool> has no such array.
template <typename T>
std::string packed(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// The returned input is owned by the request. Its contents stay unset until the caller asks for
// mutable_contents(), which is how cases express an input with no data or with raw data.
ModelInferRequest::InferInputTensor* add_input(ModelInferRequest& request, const std::string& name,
                                               const std::string& datatype,
                                               std::vector<int64_t> shape) {
  auto* input = request.add_inputs();
  input->set_name(name);
  input->set_datatype(datatype);
  for (int64_t d : shape) input->add_shape(d);
  return input;
}

// The element bytes a tensor holds, whatever its layout.
std::string element_bytes(const Tensor& t) {
  const size_t n = static_cast<size_t>(t.rows) * t.cols * Tensor::elem_size(t.dtype);
  // A SCALAR tensor keeps its element in the tensor itself, so its bytes come from there and not
  // from store.
  if (t.layout == TensorLayout::SCALAR)
    return std::string(reinterpret_cast<const char*>(t.scalar), n);
  // Checks that the store has exactly the bytes that rows, cols and dtype call for, so slack or a
  // short buffer fails even when the leading elements agree.
  EXPECT_EQ(t.store.nbytes, n);
  return std::string(static_cast<const char*>(t.data()), t.store.nbytes);
}

// Layout is part of the comparison, so a lone number held inline differs from the same number in a
// dense store. Numbers are compared as bytes, which tells -0.0 from 0.0.
void expect_same(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.dtype, b.dtype);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.cols, b.cols);
  EXPECT_EQ(a.layout, b.layout);
  if (a.dtype == DataType::STRING) {
    EXPECT_EQ(a.str_data(), b.str_data());
  } else {
    EXPECT_EQ(element_bytes(a), element_bytes(b));
  }
}

// The same tensor in typed contents and in a raw_input_contents entry.
struct Form {
  // Names the datatype as the request spells it; dtype below is the runtime type it must decode
  // to.
  const char* datatype;
  std::vector<int64_t> shape;
  // Adds the values to the contents field that this datatype uses; raw holds the same values as
  // packed bytes.
  std::function<void(InferTensorContents*)> typed;
  std::string raw;
  DataType dtype;
  // The expected folded size: shape {2} gives 2 rows of 1 column, {1, 3} gives 1 row of 3, and a
  // -1 is filled from the number of values.
  int rows;
  int cols;
};

// Each form is sent twice, once per way of carrying values, and both tensors must match the table
// and each other.
TEST(OipGrpcRequest, TypedAndRawContentsDecodeAlike) {
  const std::vector<Form> forms = {
      {"BOOL",
       {1, 3},
       [](auto* c) {
         c->add_bool_contents(true);
         c->add_bool_contents(false);
         c->add_bool_contents(true);
       },
       packed<uint8_t>({1, 0, 1}),
       DataType::BOOL,
       1,
       3},
      {"INT8",
       {-1},
       [](auto* c) {
         // INT8, INT16 and INT32 all travel in int_contents and are narrowed on decoding; the
         // negative values show that the sign survives.
         c->add_int_contents(-5);
         c->add_int_contents(127);
       },
       packed<int8_t>({-5, 127}),
       DataType::INT8,
       2,
       1},
      {"INT16",
       {2},
       [](auto* c) {
         c->add_int_contents(-300);
         c->add_int_contents(7);
       },
       packed<int16_t>({-300, 7}),
       DataType::INT16,
       2,
       1},
      {"INT32",
       {2, 1},
       [](auto* c) {
         c->add_int_contents(-70000);
         c->add_int_contents(1);
       },
       packed<int32_t>({-70000, 1}),
       DataType::INT32,
       2,
       1},
      {"INT64",
       {1, 1},
       [](auto* c) { c->add_int64_contents(INT64_MIN); },
       packed<int64_t>({INT64_MIN}),
       DataType::INT64,
       1,
       1},
      {"UINT8",
       {2},
       [](auto* c) {
         // 255 is the top of the range and would read as -1 if the byte were taken as signed.
         c->add_uint_contents(255);
         c->add_uint_contents(3);
       },
       packed<uint8_t>({255, 3}),
       DataType::UINT8,
       2,
       1},
      {"UINT16",
       {2},
       [](auto* c) {
         c->add_uint_contents(65535);
         c->add_uint_contents(3);
       },
       packed<uint16_t>({65535, 3}),
       DataType::UINT16,
       2,
       1},
      {"UINT32",
       {2},
       [](auto* c) {
         // 4000000000 is above the largest int32_t, 2147483647, so a detour through a signed
         // 32-bit value would show.
         c->add_uint_contents(4000000000u);
         c->add_uint_contents(3);
       },
       packed<uint32_t>({4000000000u, 3}),
       DataType::UINT32,
       2,
       1},
      {"UINT64",
       {1, 2},
       [](auto* c) {
         // UINT64_MAX has no exact double, so a conversion by way of floating point would change
         // it.
         c->add_uint64_contents(UINT64_MAX);
         c->add_uint64_contents(0);
       },
       packed<uint64_t>({UINT64_MAX, 0}),
       DataType::UINT64,
       1,
       2},
      {"FP32",
       {2, 2},
       [](auto* c) {
         for (float v : {0.5f, -1.0f, 2.0f, 3.25f}) c->add_fp32_contents(v);
       },
       packed<float>({0.5f, -1.0f, 2.0f, 3.25f}),
       DataType::FLOAT32,
       2,
       2},
      {"FP32",
       {1},
       [](auto* c) { c->add_fp32_contents(9.0f); },
       packed<float>({9.0f}),
       DataType::FLOAT32,
       1,
       1},
      {"FP64",
       {-1, 1},
       [](auto* c) {
         // Neither value survives a trip through float: 0.1 would lose digits and -2e300 is
         // outside its range.
         c->add_fp64_contents(0.1);
         c->add_fp64_contents(-2e300);
       },
       packed<double>({0.1, -2e300}),
       DataType::FLOAT64,
       2,
       1},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.datatype);
    ModelInferRequest typed;
    f.typed(add_input(typed, "x", f.datatype, f.shape)->mutable_contents());
    ModelInferRequest raw_request;
    // Contents stay unset here because an input may not carry values in both places; raw entry 0
    // serves input 0.
    add_input(raw_request, "x", f.datatype, f.shape);
    raw_request.add_raw_input_contents(f.raw);

    auto from_typed = OipCodec::decode_grpc_request(typed);
    auto from_raw = OipCodec::decode_grpc_request(raw_request);
    // Stops before value() is read from a failed result, which ends the whole test and not just
    // this form.
    ASSERT_TRUE(from_typed.ok()) << from_typed.message();
    ASSERT_TRUE(from_raw.ok()) << from_raw.message();
    const Tensor& a = from_typed.value().at("x");
    const Tensor& b = from_raw.value().at("x");
    EXPECT_EQ(a.dtype, f.dtype);
    EXPECT_EQ(a.rows, f.rows);
    EXPECT_EQ(a.cols, f.cols);
    // A lone element is held inline, whichever form carried it.
    EXPECT_EQ(a.layout, f.rows * f.cols == 1 ? TensorLayout::SCALAR : TensorLayout::DENSE);
    // Ties the raw form to the table's bytes; the comparison after it then ties the typed form to
    // the same bytes.
    EXPECT_EQ(element_bytes(b), f.raw);
    expect_same(a, b);
  }
}

// One request and its outcome: either an error text or a check of the decoded tensors. Failing
// cases leave check null, so it must not be called for them.
struct DecodeCase {
  const char* label;
  std::function<void(ModelInferRequest&)> build;
  std::string error;  // empty: decoding succeeds
  std::function<void(const TensorMap&)> check;
};

// Walks the decoder's rules on shape, count, field and range. The valid parts of each failing
// request are chosen so that the refusal comes from the rule in its label.
TEST(OipGrpcRequest, ShapesCountsAndFailures) {
  const std::vector<DecodeCase> cases = {
      {"no inputs", [](ModelInferRequest&) {}, "",
       [](const TensorMap& m) { EXPECT_TRUE(m.empty()); }},
      {"-1 rows from the value count",
       [](ModelInferRequest& r) {
         // The known dimension is 2, so six values make 6 / 2 = 3 rows.
         auto* c = add_input(r, "x", "FP32", {-1, 2})->mutable_contents();
         for (int i = 0; i < 6; ++i) c->add_fp32_contents(i);
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("x"), Tensor::from_floats(3, 2, {0, 1, 2, 3, 4, 5}));
       }},
      {"three dimensions folded",
       [](ModelInferRequest& r) {
         // The first dimension gives the rows and the rest multiply into columns: {1, 1, 2}
         // becomes 1 row of 1 * 2 columns.
         auto* c = add_input(r, "x", "INT64", {1, 1, 2})->mutable_contents();
         for (int v : {4, 5}) c->add_int64_contents(v);
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("x"), raw_tensor<int64_t>(DataType::INT64, 1, 2, {4, 5}));
       }},
      {"raw entry for the first input only",
       [](ModelInferRequest& r) {
         // Input a takes raw entry 0 and needs no contents. Input b has no raw entry at its
         // position, so its typed contents are read; fewer raw entries than inputs is therefore
         // valid.
         add_input(r, "a", "INT32", {2});
         add_input(r, "b", "INT32", {1})->mutable_contents()->add_int_contents(9);
         r.add_raw_input_contents(packed<int32_t>({7, 8}));
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("a"), raw_tensor<int32_t>(DataType::INT32, 2, 1, {7, 8}));
         expect_same(m.at("b"), raw_tensor<int32_t>(DataType::INT32, 1, 1, {9}));
       }},
      {"empty raw contents give zero rows",
       [](ModelInferRequest& r) {
         // The shape needs 0 * 3 elements, so an empty entry is the right length, and the 3
         // columns are kept.
         add_input(r, "x", "FP32", {0, 3});
         r.add_raw_input_contents("");
       },
       "",
       [](const TensorMap& m) {
         EXPECT_EQ(m.at("x").rows, 0);
         EXPECT_EQ(m.at("x").cols, 3);
       }},
      {"BYTES contents are strings",
       [](ModelInferRequest& r) {
         // The empty string counts as an element, making three rows, and \xFF, which is not valid
         // UTF-8, must come through unchanged.
         auto* c = add_input(r, "s", "BYTES", {-1})->mutable_contents();
         for (const char* s : {"a", "", "\xFF"}) c->add_bytes_contents(s);
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("s"), string_tensor(3, 1, {"a", "", "\xFF"}));
       }},
      {"BYTES without contents",
       [](ModelInferRequest& r) {
         add_input(r, "s", "BYTES", {1, 2});
       },
       "input 's' has no data", nullptr},
      {"one string stays dense",
       [](ModelInferRequest& r) {
         // An empty shape stands for one element. A lone string is held DENSE, where a lone number
         // would be held inline.
         add_input(r, "s", "STRING", {})->mutable_contents()->add_bytes_contents("\xFF");
       },
       "",
       [](const TensorMap& m) {
         EXPECT_EQ(m.at("s").layout, TensorLayout::DENSE);
         EXPECT_EQ(m.at("s").str_data(), std::vector<std::string>{"\xFF"});
       }},
      {"no contents",
       [](ModelInferRequest& r) {
         add_input(r, "x", "UINT16", {1, 3});
       },
       "input 'x' has no data", nullptr},
      {"no contents for a -1",
       [](ModelInferRequest& r) {
         // A -1 without values is an error; it is not taken as zero rows.
         add_input(r, "x", "FP32", {-1, 3});
       },
       "input 'x' has no data", nullptr},
      {"no contents for a shape of no elements",
       [](ModelInferRequest& r) {
         // A zero dimension means there is nothing to send, so missing contents are accepted for
         // numbers, strings and halves alike.
         add_input(r, "x", "FP64", {0, 4});
         add_input(r, "s", "STRING", {2, 0});
         add_input(r, "h", "FP16", {0, 2});
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("x"), Tensor::dense(DataType::FLOAT64, 0, 4));
         // FP16 input is widened on decoding, so even an empty one arrives as FLOAT32.
         expect_same(m.at("h"), Tensor::dense(DataType::FLOAT32, 0, 2));
         expect_same(m.at("s"), string_tensor(2, 0, {}));
       }},
      {"FP16 halves read as floats",
       [](ModelInferRequest& r) {
         // The bits cover both zero-side extremes and the infinities: 0x0001 is 2^-24, 0x03FF is
         // 1023 * 2^-24, the largest subnormal, and 0x7BFF is 65504. 0x8000 must stay -0.0, which
         // the byte comparison can tell from 0.0.
         add_input(r, "h", "FP16", {2, 4});
         r.add_raw_input_contents(
             packed<uint16_t>({0x3C00, 0xC000, 0x0001, 0x7BFF, 0x8000, 0x7C00, 0xFC00, 0x03FF}));
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("h"), Tensor::from_floats(2, 4,
                                                    {1.0f, -2.0f, 0x1p-24f, 65504.0f, -0.0f,
                                                     INFINITY, -INFINITY, 0x1.ff8p-15f}));
       }},
      {"later input of a name wins",
       [](ModelInferRequest& r) {
         // Results are keyed by name, so the second x replaces the first completely, datatype
         // included.
         add_input(r, "x", "FP32", {1})->mutable_contents()->add_fp32_contents(1);
         add_input(r, "x", "INT64", {1})->mutable_contents()->add_int64_contents(2);
       },
       "",
       [](const TensorMap& m) {
         expect_same(m.at("x"), raw_tensor<int64_t>(DataType::INT64, 1, 1, {2}));
       }},
      {"unknown datatype", [](ModelInferRequest& r) { add_input(r, "x", "FLOAT", {1}); },
       "unknown datatype 'FLOAT' for input 'x'", nullptr},
      {"raw strings",
       [](ModelInferRequest& r) {
         add_input(r, "s", "STRING", {1});
         r.add_raw_input_contents("abc");
       },
       "input 's' of datatype STRING must use bytes_contents, not raw_input_contents", nullptr},
      {"raw BYTES",
       [](ModelInferRequest& r) {
         // Three bytes would fit three one-byte elements, so the refusal rests on the datatype and
         // not on the length.
         add_input(r, "s", "BYTES", {3});
         r.add_raw_input_contents("abc");
       },
       "input 's' of datatype BYTES must use bytes_contents, not raw_input_contents", nullptr},
      // Exactly the elements the shape needs, each in its datatype's range.
      {"short typed contents",
       [](ModelInferRequest& r) {
         auto* c = add_input(r, "x", "FP32", {2, 2})->mutable_contents();
         for (float v : {1.0f, 2.0f, 3.0f}) c->add_fp32_contents(v);
       },
       "input 'x' has 3 elements, shape [2, 2] needs 4", nullptr},
      {"long typed contents",
       [](ModelInferRequest& r) {
         // Surplus values are refused and not dropped: 1 * 1 * 2 = 2 elements are wanted and 3 are
         // sent.
         auto* c = add_input(r, "x", "INT64", {1, 1, 2})->mutable_contents();
         for (int v : {4, 5, 6}) c->add_int64_contents(v);
       },
       "input 'x' has 3 elements, shape [1, 1, 2] needs 2", nullptr},
      // Values where the datatype does not take them.
      {"values in another datatype's field",
       [](ModelInferRequest& r) {
         // The count is right for the shape; only the field is wrong, and the message names both
         // fields.
         add_input(r, "x", "FP32", {1})->mutable_contents()->add_fp64_contents(1.0);
       },
       "input 'x' of datatype FP32 has values in fp64_contents, not fp32_contents", nullptr},
      {"values in the datatype's field and another",
       [](ModelInferRequest& r) {
         // The right field alone holds enough values, yet a value in a second field still fails
         // the input.
         auto* c = add_input(r, "x", "INT32", {1})->mutable_contents();
         c->add_int_contents(1);
         c->add_int64_contents(1);
       },
       "input 'x' of datatype INT32 has values in int64_contents, not int_contents", nullptr},
      {"numbers for BYTES",
       [](ModelInferRequest& r) {
         add_input(r, "s", "BYTES", {1})->mutable_contents()->add_uint_contents(1);
       },
       "input 's' of datatype BYTES has values in uint_contents, not bytes_contents", nullptr},
      {"raw and typed contents both",
       [](ModelInferRequest& r) {
         add_input(r, "x", "FP32", {1})->mutable_contents()->add_fp32_contents(1);
         r.add_raw_input_contents(packed<float>({2}));
       },
       "input 'x' has values in both raw_input_contents and fp32_contents", nullptr},
      {"an empty raw entry beside typed contents",
       [](ModelInferRequest& r) {
         // An empty raw entry still counts as this input's entry, so typed contents beside it are
         // a conflict.
         add_input(r, "x", "UINT8", {1})->mutable_contents()->add_uint_contents(1);
         r.add_raw_input_contents("");
       },
       "input 'x' has values in both raw_input_contents and uint_contents", nullptr},
      {"more raw entries than inputs",
       [](ModelInferRequest& r) {
         // The first entry is complete and valid; the surplus one has no input to belong to and
         // fails the request.
         add_input(r, "x", "FP32", {1});
         r.add_raw_input_contents(packed<float>({1}));
         r.add_raw_input_contents(packed<float>({2}));
       },
       "raw_input_contents has 2 entries for 1 input", nullptr},
      {"a raw entry without inputs", [](ModelInferRequest& r) { r.add_raw_input_contents(""); },
       "raw_input_contents has 1 entry for 0 inputs", nullptr},
      {"raw BOOL bytes other than 0 and 1",
       [](ModelInferRequest& r) {
         // In the message the first 2 is the element's index, counted from 0, and the second is
         // the byte found there.
         add_input(r, "x", "BOOL", {1, 3});
         r.add_raw_input_contents(packed<uint8_t>({1, 0, 2}));
       },
       "input 'x' element 2 in raw_input_contents is the byte 2; BOOL takes the bytes 0 and 1",
       nullptr},
      {"FP16 in bytes_contents",
       [](ModelInferRequest& r) {
         // Two bytes are the size of one half, so it is the field that is refused, not the length.
         add_input(r, "x", "FP16", {1})->mutable_contents()->add_bytes_contents("ab");
       },
       "input 'x' of datatype FP16 must use raw_input_contents, not bytes_contents", nullptr},
      {"FP16 in fp32_contents",
       [](ModelInferRequest& r) {
         add_input(r, "x", "FP16", {1})->mutable_contents()->add_fp32_contents(1);
       },
       "input 'x' of datatype FP16 must use raw_input_contents, not fp32_contents", nullptr},
      {"strings short of the shape",
       [](ModelInferRequest& r) {
         auto* c = add_input(r, "s", "STRING", {2, 2})->mutable_contents();
         for (const char* s : {"a", "b", "c"}) c->add_bytes_contents(s);
       },
       "input 's' has 3 elements, shape [2, 2] needs 4", nullptr},
      {"-1 that does not divide the count",
       [](ModelInferRequest& r) {
         // The known dimension is 4, and 6 values leave a remainder of 2, so no whole number of
         // rows fits.
         auto* c = add_input(r, "x", "INT32", {-1, 4})->mutable_contents();
         for (int i = 0; i < 6; ++i) c->add_int_contents(i);
       },
       "input 'x' has 6 elements, shape [-1, 4] needs a multiple of 4", nullptr},
      {"INT8 out of range",
       [](ModelInferRequest& r) {
         auto* c = add_input(r, "x", "INT8", {2})->mutable_contents();
         // -128 is the lowest INT8 and passes, so the error names element 1. Cut to one byte, 300
         // would have become 44.
         c->add_int_contents(-128);
         c->add_int_contents(300);
       },
       "input 'x' element 1 is 300; INT8 takes integers from -128 to 127", nullptr},
      {"INT16 out of range",
       [](ModelInferRequest& r) {
         add_input(r, "x", "INT16", {1})->mutable_contents()->add_int_contents(-40000);
       },
       "input 'x' element 0 is -40000; INT16 takes integers from -32768 to 32767", nullptr},
      {"UINT8 out of range",
       [](ModelInferRequest& r) {
         // Keeping only the low byte would turn 256 into 0, so the range check has to come before
         // narrowing.
         add_input(r, "x", "UINT8", {1})->mutable_contents()->add_uint_contents(256);
       },
       "input 'x' element 0 is 256; UINT8 takes integers from 0 to 255", nullptr},
      {"UINT16 out of range",
       [](ModelInferRequest& r) {
         add_input(r, "x", "UINT16", {1})->mutable_contents()->add_uint_contents(70000);
       },
       "input 'x' element 0 is 70000; UINT16 takes integers from 0 to 65535", nullptr},
      {"raw entry short of the shape",
       [](ModelInferRequest& r) {
         // Raw lengths are reported in bytes: 3 floats are 12 bytes, while 1 * 4 elements of 4
         // bytes need 16.
         add_input(r, "x", "FP32", {1, 4});
         r.add_raw_input_contents(packed<float>({1, 2, 3}));
       },
       "input 'x' has 12 bytes, shape [1, 4] of FP32 needs 16", nullptr},
      {"raw FP32 bytes declared FP64",
       [](ModelInferRequest& r) {
         // 16 bytes would be two whole doubles, so only comparison with the shape's 4 * 8 = 32
         // reveals the wrong datatype.
         add_input(r, "x", "FP64", {1, 4});
         r.add_raw_input_contents(packed<float>({1, 2, 3, 4}));
       },
       "input 'x' has 16 bytes, shape [1, 4] of FP64 needs 32", nullptr},
      {"partial raw element",
       [](ModelInferRequest& r) {
         // Two doubles and 4 more bytes make 20, which is not a multiple of 8; the tail is not cut
         // off.
         add_input(r, "x", "FP64", {-1, 1});
         r.add_raw_input_contents(packed<double>({1.5, 2.5}) + "1234");
       },
       "input 'x' has 20 bytes, shape [-1, 1] of FP64 needs a multiple of 8", nullptr},
      {"FP16 bytes short of the shape",
       [](ModelInferRequest& r) {
         // The length is measured in halves of 2 bytes, not in the 4-byte floats they decode to: 2
         // * 2 = 4.
         add_input(r, "x", "FP16", {2});
         r.add_raw_input_contents("\1\2\3");
       },
       "input 'x' has 3 bytes, shape [2] of FP16 needs 4", nullptr},
      {"dimension below -1",
       [](ModelInferRequest& r) {
         // No data is attached either, yet the error is about the dimension, so the shape is
         // checked before the values are looked for.
         add_input(r, "x", "FP32", {2, -2});
       },
       "input 'x' has shape dimension -2 below -1", nullptr},
      {"-1 that cannot be filled",
       [](ModelInferRequest& r) {
         // With a 0 among the known dimensions, no row or column count can make the product equal
         // to the one value sent.
         add_input(r, "x", "FP32", {0, -1})->mutable_contents()->add_fp32_contents(1);
       },
       "input 'x' has a -1 in its shape that cannot be filled", nullptr},
      {"dimension above 32 bits",
       [](ModelInferRequest& r) { add_input(r, "x", "FP32", {INT64_MAX}); },
       "input 'x' has shape dimension 9223372036854775807 above 2147483647", nullptr},
      {"elements above 32 bits",
       [](ModelInferRequest& r) {
         // Each dimension fits in 32 bits but the product, 2500000000, does not. The limit is
         // reported ahead of the one-byte payload's wrong length.
         add_input(r, "x", "INT8", {50000, 50000});
         r.add_raw_input_contents("\1");
       },
       "input 'x' shape has more than 2147483647 elements", nullptr},
      {"huge shape without values",
       [](ModelInferRequest& r) {
         // A complete first input does not rescue the request. The second declares 100000000
         // doubles, or 800 million bytes, and sends none.
         auto* ok = add_input(r, "ok", "FP32", {2})->mutable_contents();
         ok->add_fp32_contents(1);
         ok->add_fp32_contents(2);
         add_input(r, "big", "FP64", {1, 100000000});
       },
       "input 'big' has no data", nullptr},
      {"huge shape behind a short raw entry",
       [](ModelInferRequest& r) {
         // The -1 resolves to 3000000 / 3000000 = 1 row, so this input is valid and the error must
         // name the next one, whose shape promises far more than its 8 bytes.
         add_input(r, "big", "UINT8", {-1, 3000000});
         r.add_raw_input_contents(std::string(3000000, '\1'));
         add_input(r, "bigger", "UINT8", {60000000});
         r.add_raw_input_contents(std::string(8, '\1'));
       },
       "input 'bigger' has 8 bytes, shape [60000000] of UINT8 needs 60000000", nullptr},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ModelInferRequest request;
    c.build(request);
    auto result = OipCodec::decode_grpc_request(request);
    if (!c.error.empty()) {
      EXPECT_THAT(result, StatusIs(ErrorCode::INVALID_ARGUMENT, c.error));
      // Failing cases have no tensors to inspect and a null check, so the loop moves on here.
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.message();
    c.check(result.value());
  }
}

// Checks an output's name, datatype and two-dimensional shape. The ASSERT keeps shape(0) and
// shape(1) from being read when absent, but it returns from this helper only; the calling test
// goes on.
void expect_header(const ModelInferResponse::InferOutputTensor& out, const std::string& name,
                   const std::string& datatype, int64_t rows, int64_t cols) {
  EXPECT_EQ(out.name(), name);
  EXPECT_EQ(out.datatype(), datatype);
  ASSERT_EQ(out.shape_size(), 2);
  EXPECT_EQ(out.shape(0), rows);
  EXPECT_EQ(out.shape(1), cols);
}

TEST(OipGrpcResponse, NumericOutputsTravelRawInOutputOrder) {
  TensorMap outputs;
  outputs.emplace("prob", Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6}));
  outputs.emplace("score", Tensor(1, 1, 0.25f));
  // The row offsets {0, 0, 1} leave row 0 empty and give row 1 the value 7 at column 2. Every
  // other cell is the fill value 0.5.
  outputs.emplace("sparse", Tensor::sparse_csr_f32(2, 3, {7.0f}, {2}, {0, 0, 1}, 0.5f));
  outputs.emplace("count", raw_tensor<int64_t>(DataType::INT64, 1, 2, {-1, 40}));
  // This output has no spec, so it must be left out of the response.
  outputs.emplace("unnamed", Tensor(1, 1, 9.0f));
  ModelInferResponse response;
  // The specs decide the order and the selection. "missing" has no tensor and is skipped, so five
  // names give four outputs.
  OipCodec::encode_grpc_response(
      "m", "", "", outputs, float_output_specs({"sparse", "prob", "missing", "score", "count"}),
      &response);
  EXPECT_EQ(response.model_name(), "m");
  EXPECT_TRUE(response.model_version().empty());
  EXPECT_TRUE(response.id().empty());
  ASSERT_EQ(response.outputs_size(), 4);
  // The two lists run in parallel: raw entry k holds the bytes of output k, so their lengths must
  // agree.
  ASSERT_EQ(response.raw_output_contents_size(), 4);
  expect_header(response.outputs(0), "sparse", "FP32", 2, 3);
  expect_header(response.outputs(1), "prob", "FP32", 2, 3);
  expect_header(response.outputs(2), "score", "FP32", 1, 1);
  expect_header(response.outputs(3), "count", "INT64", 1, 2);
  // The sparse tensor is written out in full, row by row, fill values included.
  EXPECT_EQ(response.raw_output_contents(0), packed<float>({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 7.0f}));
  EXPECT_EQ(response.raw_output_contents(1), packed<float>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(response.raw_output_contents(2), packed<float>({0.25f}));
  EXPECT_EQ(response.raw_output_contents(3), packed<int64_t>({-1, 40}));
  // A receiver must not find values in two places, so outputs sent raw carry no typed contents.
  for (const auto& out : response.outputs()) EXPECT_FALSE(out.has_contents()) << out.name();
}

// The label output is what switches the whole response to typed contents; the others cover the
// field each datatype lands in.
TEST(OipGrpcResponse, AnyStringOutputSendsEveryOutputTyped) {
  TensorMap outputs;
  outputs.emplace("label", string_tensor(2, 1, {"cat", "\xFF"}));
  outputs.emplace("prob", Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6}));
  // Row 0 stores 3 at column 0 and row 1 stores nothing, so with fill -1 the cells read 3, -1, -1,
  // -1.
  outputs.emplace("sparse", Tensor::sparse_csr_f32(2, 2, {3.0f}, {0}, {0, 1, 1}, -1.0f));
  outputs.emplace("flag", raw_tensor<uint8_t>(DataType::BOOL, 1, 2, {1, 0}));
  outputs.emplace("small", raw_tensor<int16_t>(DataType::INT16, 1, 2, {-2, 300}));
  outputs.emplace("big", raw_tensor<uint64_t>(DataType::UINT64, 1, 1, {UINT64_MAX}));
  outputs.emplace("wide", raw_tensor<double>(DataType::FLOAT64, 1, 1, {0.1}));
  outputs.emplace("half", raw_tensor<uint16_t>(DataType::FLOAT16, 1, 2, {0x3C00, 0x4000}));
  // Declares 1 row of 2 columns but supplies one string, to show what is sent for the cell without
  // one.
  outputs.emplace("short", string_tensor(1, 2, {"only"}));
  ModelInferResponse response;
  OipCodec::encode_grpc_response("m", "3", "r1", outputs,
                                 float_output_specs({"label", "prob", "sparse", "flag", "small",
                                                     "big", "wide", "half", "short"}),
                                 &response);
  EXPECT_EQ(response.model_version(), "3");
  EXPECT_EQ(response.id(), "r1");
  // Nothing may remain in the raw list, not even for the numeric outputs.
  EXPECT_EQ(response.raw_output_contents_size(), 0);
  ASSERT_EQ(response.outputs_size(), 9);

  const auto& label = response.outputs(0);
  expect_header(label, "label", "STRING", 2, 1);
  ASSERT_EQ(label.contents().bytes_contents_size(), 2);
  EXPECT_EQ(label.contents().bytes_contents(0), "cat");
  EXPECT_EQ(label.contents().bytes_contents(1), "\xFF");

  const auto& prob = response.outputs(1);
  expect_header(prob, "prob", "FP32", 2, 3);
  EXPECT_EQ(std::vector<float>(prob.contents().fp32_contents().begin(),
                               prob.contents().fp32_contents().end()),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));

  const auto& sparse = response.outputs(2).contents().fp32_contents();
  EXPECT_EQ(std::vector<float>(sparse.begin(), sparse.end()), (std::vector<float>{3, -1, -1, -1}));

  const auto& flag = response.outputs(3).contents().bool_contents();
  EXPECT_EQ(std::vector<bool>(flag.begin(), flag.end()), (std::vector<bool>{true, false}));

  // INT16 values are widened into the 32-bit int_contents field, keeping their sign.
  const auto& small = response.outputs(4).contents().int_contents();
  EXPECT_EQ(std::vector<int32_t>(small.begin(), small.end()), (std::vector<int32_t>{-2, 300}));

  ASSERT_EQ(response.outputs(5).contents().uint64_contents_size(), 1);
  EXPECT_EQ(response.outputs(5).contents().uint64_contents(0), UINT64_MAX);

  ASSERT_EQ(response.outputs(6).contents().fp64_contents_size(), 1);
  EXPECT_EQ(response.outputs(6).contents().fp64_contents(0), 0.1);

  expect_header(response.outputs(7), "half", "FP16", 1, 2);
  // Typed contents carry halves as bytes: the tensor's two halves share a single 4-byte entry
  // instead of one entry per element.
  ASSERT_EQ(response.outputs(7).contents().bytes_contents_size(), 1);
  EXPECT_EQ(response.outputs(7).contents().bytes_contents(0), packed<uint16_t>({0x3C00, 0x4000}));

  const auto& short_list = response.outputs(8).contents().bytes_contents();
  // The absent cell is sent as an empty string, so the list still has the 1 * 2 elements that the
  // shape announces.
  EXPECT_EQ(std::vector<std::string>(short_list.begin(), short_list.end()),
            (std::vector<std::string>{"only", ""}));
}

// An empty spec list selects everything and does not filter the response down to nothing.
TEST(OipGrpcResponse, WithoutSpecsEveryOutputIsWritten) {
  TensorMap outputs;
  outputs.emplace("a", Tensor(1, 1, 1.0f));
  outputs.emplace("b", raw_tensor<int32_t>(DataType::INT32, 1, 2, {5, 6}));
  ModelInferResponse response;
  OipCodec::encode_grpc_response("m", "", "", outputs, {}, &response);
  ASSERT_EQ(response.outputs_size(), 2);
  ASSERT_EQ(response.raw_output_contents_size(), 2);
  for (int k = 0; k < 2; ++k) {
    // The expected bytes are picked by name because, without specs, the test assumes no order
    // between a and b. What must hold is that raw entry k matches output k.
    const std::string expected =
        response.outputs(k).name() == "a" ? packed<float>({1.0f}) : packed<int32_t>({5, 6});
    EXPECT_EQ(response.raw_output_contents(k), expected) << response.outputs(k).name();
  }
}

}  // namespace
}  // namespace oip_grpc_codec_test
