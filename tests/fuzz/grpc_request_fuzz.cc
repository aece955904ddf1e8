// libFuzzer target: bytes parsed as a gRPC inference request, decoded into tensors, and the
// tensors encoded back as a response. Traps when a decoded tensor breaks the shape invariants or
// when raw response entries stop lining up with the outputs.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/oip_codec.h"
#include "support/tensor_invariants.h"

namespace {

// Malformed strings are the fuzzer's daily bread; protobuf's log line for each would drown the run.
void quiet(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(&quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inference::ModelInferRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto decoded = zyvo_server::OipCodec::decode_grpc_request(request);
  if (!decoded.ok()) {
    if (decoded.message().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [name, tensor] : decoded.value()) {
    using zyvo::rt::testing::TensorForm;
    if (!zyvo::rt::testing::tensor_fault(tensor, TensorForm::kDecoded).empty()) __builtin_trap();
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
