// libFuzzer target: bytes parsed as a gRPC inference request, decoded into tensors, and the
// tensors encoded back as a response. Traps when a decoded tensor breaks the shape invariants,
// when a tensor does not hold exactly what its input carried (the bytes of its raw entry, FP16
// halves as the floats of their values, or as many elements as the one typed field of its
// datatype holds), when a request decodes that should have been refused (more raw entries than
// inputs, raw and typed values for one input, values in another field than the datatype's,
// FP16 in typed contents, raw BOOL bytes other than 0 and 1, no values where the shape needs
// some), or when raw response entries stop lining up with the outputs.
#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_tensors.h"
#include "support/tensor_invariants.h"

namespace {

// Malformed strings are the fuzzer's daily bread; protobuf's log line for each would drown the run.
void quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Elements in the typed field that a datatype reads (FP16 and text: the bytes_contents entries).
int typed_count(const inference::InferTensorContents& c, zyvo::rt::DataType dtype) {
  using zyvo::rt::DataType;
  switch (dtype) {
    case DataType::BOOL:
      return c.bool_contents_size();
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
      return c.int_contents_size();
    case DataType::INT64:
      return c.int64_contents_size();
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
      return c.uint_contents_size();
    case DataType::UINT64:
      return c.uint64_contents_size();
    case DataType::FLOAT32:
      return c.fp32_contents_size();
    case DataType::FLOAT64:
      return c.fp64_contents_size();
    default:
      return c.bytes_contents_size();
  }
}

// A half's value from its three fields, by the format's definition.
double half_value(uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  double magnitude = exponent == 0      ? std::ldexp(fraction, -24)
                     : exponent == 0x1F ? (fraction == 0 ? INFINITY : NAN)
                                        : std::ldexp(1024 + fraction, exponent - 25);
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// The FLOAT32 tensor holds the values of the raw halves.
bool holds_halves(const std::string& raw, const zyvo::rt::Tensor& tensor) {
  if (tensor.dtype != zyvo::rt::DataType::FLOAT32) return false;
  for (size_t i = 0; i < raw.size() / 2; ++i) {
    uint16_t bits = 0;
    std::memcpy(&bits, raw.data() + 2 * i, sizeof bits);
    const double want = half_value(bits);
    const double got =
        tensor.get(static_cast<int>(i / tensor.cols), static_cast<int>(i % tensor.cols));
    if (std::isnan(want) ? !std::isnan(got) : got != want) return false;
  }
  return true;
}

// The decoded tensor of the last input named `name` holds exactly what that input carried.
bool holds_what_was_sent(const inference::ModelInferRequest& request, const std::string& name,
                         const zyvo::rt::Tensor& tensor) {
  using zyvo::rt::DataType;
  int index = request.inputs_size() - 1;
  while (index >= 0 && request.inputs(index).name() != name) --index;
  if (index < 0) return false;
  const auto& input = request.inputs(index);
  const DataType sent = zyvo_server::OipCodec::oip_dtype_to_zyvo(input.datatype());
  if (sent == DataType::FLOAT16 && tensor.dtype != DataType::FLOAT32) return false;
  const int64_t elements = zyvo_server::impl::element_count(tensor);
  const auto& c = input.contents();
  const int typed_values = c.bool_contents_size() + c.int_contents_size() +
                           c.int64_contents_size() + c.uint_contents_size() +
                           c.uint64_contents_size() + c.fp32_contents_size() +
                           c.fp64_contents_size() + c.bytes_contents_size();
  if (index < request.raw_input_contents_size()) {
    if (sent == DataType::STRING || sent == DataType::BYTES) return false;  // always refused
    if (typed_values > 0) return false;
    const std::string& raw = request.raw_input_contents(index);
    if (sent == DataType::FLOAT16)
      return raw.size() == 2 * static_cast<size_t>(elements) && holds_halves(raw, tensor);
    if (sent == DataType::BOOL) {
      for (const char byte : raw) {
        if (byte != 0 && byte != 1) return false;
      }
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(elements) *
                                     zyvo::rt::elem_size(tensor.dtype));
    if (!bytes.empty()) zyvo_server::impl::write_element_bytes(tensor, bytes.data());
    return raw.size() == bytes.size() &&
           (bytes.empty() || std::memcmp(raw.data(), bytes.data(), bytes.size()) == 0);
  }
  if (typed_values == 0) return elements == 0;  // no data: only where the shape needs none
  if (sent == DataType::FLOAT16) return false;  // no typed field of its own
  if (sent == DataType::BYTES && tensor.dtype != DataType::STRING) return false;
  // Every value in the datatype's own field.
  return typed_count(c, sent) == elements && typed_values == elements;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(&quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inference::ModelInferRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto decoded = zyvo_server::OipCodec::decode_grpc_request(request);
  if (decoded.ok() && request.raw_input_contents_size() > request.inputs_size()) __builtin_trap();
  if (!decoded.ok()) {
    if (decoded.message().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [name, tensor] : decoded.value()) {
    using zyvo::rt::testing::TensorForm;
    if (!zyvo::rt::testing::tensor_fault(tensor, TensorForm::kDecoded).empty()) __builtin_trap();
    if (!holds_what_was_sent(request, name, tensor)) __builtin_trap();
  }
  inference::ModelInferResponse response;
  zyvo_server::OipCodec::encode_grpc_response("m", "1", request.id(), decoded.value(), {},
                                              &response);
  if (response.outputs_size() != static_cast<int>(decoded.value().size())) __builtin_trap();
  if (response.raw_output_contents_size() != 0 &&
      response.raw_output_contents_size() != response.outputs_size()) {
    __builtin_trap();
  }
  return 0;
}
