// libFuzzer target: REST inference request bodies through the JSON decoder, and every decoded
// request back through the response encoder. Traps when a decoded tensor breaks the shape
// invariants the models rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/protocol/oip_codec.h"

namespace {

void check_tensor(const zyvo::rt::Tensor& t) {
  if (t.rows < 0 || t.cols < 0) __builtin_trap();
  const uint64_t n = static_cast<uint64_t>(t.rows) * static_cast<uint64_t>(t.cols);
  if (t.dtype == zyvo::rt::DataType::STRING) {
    if (t.layout != zyvo::rt::TensorLayout::DENSE || t.str_data().size() != n) __builtin_trap();
    return;
  }
  if (n == 1) {
    if (t.layout != zyvo::rt::TensorLayout::SCALAR) __builtin_trap();
    return;
  }
  if (t.layout != zyvo::rt::TensorLayout::DENSE ||
      t.store.nbytes != n * zyvo::rt::Tensor::elem_size(t.dtype)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = zyvo_server::OipCodec::parse_infer_request_json(body);
  if (!decoded.ok()) {
    if (decoded.message().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [name, tensor] : decoded.value()) check_tensor(tensor);
  auto encoded = zyvo_server::OipCodec::build_infer_response_json("m", "", decoded.value(), {});
  (void)encoded;
  return 0;
}
