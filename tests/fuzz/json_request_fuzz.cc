// libFuzzer target: REST inference request bodies through the JSON decoder, and every decoded
// request back through the response encoder. Traps when a decoded tensor breaks the shape
// invariants the models rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/protocol/oip_codec.h"
#include "support/tensor_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = zyvo_server::OipCodec::parse_infer_request_json(body);
  if (!decoded.ok()) {
    if (decoded.message().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [name, tensor] : decoded.value()) {
    using zyvo::rt::testing::TensorForm;
    if (!zyvo::rt::testing::tensor_fault(tensor, TensorForm::kDecoded).empty()) __builtin_trap();
  }
  auto encoded = zyvo_server::OipCodec::build_infer_response_json("m", "", decoded.value(), {});
  (void)encoded;
  return 0;
}
