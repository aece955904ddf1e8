// libFuzzer target: REST inference request bodies through the JSON decoder, and every decoded
// request back through the response encoder. Traps when a decoded tensor breaks the shape
// invariants the models rely on, when the decoder's answer (status, message, request fields,
// tensors) differs from its two-pass reading's, or when what the encoder writes of the decoded
// tensors, sent back as a request, does not decode to the same tensors: values are read exactly
// as sent, or refused, never padded, cut or reinterpreted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_json_request.h"
#include "support/tensor_invariants.h"

namespace {

bool same_tensor(const zyvo::rt::Tensor& a, const zyvo::rt::Tensor& b) {
  if (a.dtype != b.dtype || a.rows != b.rows || a.cols != b.cols || a.layout != b.layout) {
    return false;
  }
  if (a.dtype == zyvo::rt::DataType::STRING) return a.str_data() == b.str_data();
  const size_t bytes =
      a.layout == zyvo::rt::TensorLayout::SCALAR ? sizeof a.scalar : a.store.nbytes;
  return a.store.nbytes == b.store.nbytes &&
         (bytes == 0 || std::memcmp(a.data(), b.data(), bytes) == 0);
}

bool same_answer(const zyvo::rt::StatusOr<zyvo::rt::TensorMap>& a,
                 const zyvo::rt::StatusOr<zyvo::rt::TensorMap>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.status().code() == b.status().code() && a.message() == b.message();
  if (a.value().size() != b.value().size()) return false;
  for (const auto& [name, tensor] : a.value()) {
    const auto it = b.value().find(name);
    if (it == b.value().end() || !same_tensor(tensor, it->second)) return false;
  }
  return true;
}

// The response body of `tensors` given back as the inputs of a request decodes to them again.
// BOOL tensors are left out: the response writes them as 1.0 and 0.0, which BOOL data does not
// take.
bool reads_back(const zyvo::rt::TensorMap& tensors) {
  zyvo::rt::TensorMap kept;
  for (const auto& [name, tensor] : tensors) {
    if (tensor.dtype != zyvo::rt::DataType::BOOL) kept.emplace(name, tensor);
  }
  auto encoded = zyvo_server::OipCodec::build_infer_response_json("m", "", kept, {});
  if (!encoded.ok()) return true;  // a string that is not valid UTF-8 is the encoder's refusal
  constexpr std::string_view kHead = R"({"model_name":"m","outputs":)";
  const std::string& body = encoded.value();
  if (body.compare(0, kHead.size(), kHead) != 0) return false;
  const std::string request = R"({"inputs":)" + body.substr(kHead.size());
  const auto again = zyvo_server::OipCodec::parse_infer_request_json(request);
  return same_answer(zyvo::rt::StatusOr<zyvo::rt::TensorMap>(std::move(kept)), again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string fields, two_pass_fields;
  auto decoded = zyvo_server::OipCodec::parse_infer_request_json(body, &fields);
  const auto two_passes =
      zyvo_server::impl::parse_infer_request_json_two_pass(body, &two_pass_fields);
  if (!same_answer(decoded, two_passes) || fields != two_pass_fields) __builtin_trap();
  if (!decoded.ok()) {
    if (decoded.message().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [name, tensor] : decoded.value()) {
    using zyvo::rt::testing::TensorForm;
    if (!zyvo::rt::testing::tensor_fault(tensor, TensorForm::kDecoded).empty()) __builtin_trap();
  }
  if (!reads_back(decoded.value())) __builtin_trap();
  return 0;
}
