// libFuzzer target: REST inference request bodies through the JSON decoder, and every decoded
// request back through the response encoder. Traps when a decoded tensor breaks the shape
// invariants the models rely on, when the decoder's answer (status, message, request fields,
// tensors) differs from its two-pass reading's, when what the encoder writes of the decoded
// tensors, sent back as a request, does not decode to the same tensors, or when a body that a
// general JSON reader reads (no bare NaN tokens, no repeated keys) decodes although an input's
// data is missing where its shape needs some, ragged, nested against its shape, or not what the
// tensor holds (null for NaN, FP16 numbers to their nearest halves): values are read exactly as
// sent, or refused, never padded, cut or reinterpreted.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/half_float.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_json_request.h"
#include "support/tensor_invariants.h"

namespace {

using json = nlohmann::json;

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

// `t` with its infinities as NaN: the response writes every non-finite value as null, which
// reads back as NaN.
template <typename Float>
zyvo::rt::Tensor infinities_as_nan(const zyvo::rt::Tensor& t) {
  const size_t count = static_cast<size_t>(t.rows) * t.cols;
  std::vector<unsigned char> bytes(count * sizeof(Float));
  if (count > 0) std::memcpy(bytes.data(), t.data(), bytes.size());
  for (size_t i = 0; i < count; ++i) {
    Float value;
    std::memcpy(&value, bytes.data() + i * sizeof value, sizeof value);
    if (std::isinf(value)) value = std::numeric_limits<Float>::quiet_NaN();
    std::memcpy(bytes.data() + i * sizeof value, &value, sizeof value);
  }
  return zyvo::rt::Tensor::from_raw(t.dtype, t.rows, t.cols, std::move(bytes));
}

// The response body of `tensors` given back as the inputs of a request decodes to them again.
// BOOL tensors are left out: the response writes them as 1.0 and 0.0, which BOOL data does not
// take.
bool reads_back(const zyvo::rt::TensorMap& tensors) {
  zyvo::rt::TensorMap kept;
  for (const auto& [name, tensor] : tensors) {
    if (tensor.dtype == zyvo::rt::DataType::FLOAT32) {
      kept.emplace(name, infinities_as_nan<float>(tensor));
    } else if (tensor.dtype == zyvo::rt::DataType::FLOAT64) {
      kept.emplace(name, infinities_as_nan<double>(tensor));
    } else if (tensor.dtype != zyvo::rt::DataType::BOOL) {
      kept.emplace(name, tensor);
    }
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

// The body as a general JSON reader reads it, when it can and no object repeats a key (the
// decoder reads a key's first occurrence, the reader its last).
std::optional<json> plainly_read(std::string_view body) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end) keys.pop_back();
    if (event == json::parse_event_t::key &&
        !keys.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  json value = json::parse(body, watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// The box `data` nests as, its length first; nullopt when it is ragged.
std::optional<std::vector<uint64_t>> box_of(const json& data) {
  std::vector<uint64_t> box = {data.size()};
  std::optional<std::vector<uint64_t>> inner;
  bool values = false;
  for (const json& element : data) {
    if (!element.is_array()) {
      values = true;
      continue;
    }
    auto element_box = box_of(element);
    if (!element_box || (inner && *inner != *element_box)) return std::nullopt;
    inner = std::move(element_box);
  }
  if (values && inner) return std::nullopt;
  if (inner) box.insert(box.end(), inner->begin(), inner->end());
  return box;
}

void leaves_of(const json& data, std::vector<const json*>& out) {
  for (const json& element : data) {
    if (element.is_array()) {
      leaves_of(element, out);
    } else {
      out.push_back(&element);
    }
  }
}

// Whether `value`, the float an FP16 element was read as, is a half nearest to `sent` (exactly
// halfway between two halves, either).
bool nearest_half_of(double sent, float value) {
  using zyvo_server::impl::half_to_float;
  const uint16_t bits = zyvo_server::impl::nearest_half(value);
  if (std::isnan(value) || half_to_float(bits) != value || std::isinf(value)) return false;
  const double distance = std::fabs(sent - value);
  for (const int step : {-1, 1}) {
    const float other = half_to_float(static_cast<uint16_t>(bits + step));
    if (std::isfinite(other) && std::signbit(other) == std::signbit(value) &&
        std::fabs(sent - other) < distance) {
      return false;
    }
  }
  // The largest half takes what lies below halfway to the first magnitude past it.
  return std::fabs(value) != 65504.0f || std::fabs(sent) <= 65520.0;
}

// A decoded input against the object it came from: data where the shape needs some, flat or
// nested as the shape, as many values as the tensor holds, null as NaN and FP16 to nearest halves.
bool matches_its_object(const json& input, const zyvo::rt::Tensor& tensor) {
  using zyvo::rt::DataType;
  const int64_t elements = int64_t{tensor.rows} * tensor.cols;
  const auto data = input.find("data");
  if (data == input.end() || data->is_null()) return elements == 0;
  if (!data->is_array()) return false;
  const std::optional<std::vector<uint64_t>> box = box_of(*data);
  if (!box) return false;
  const json& shape = input.at("shape");
  if (box->size() > 1) {
    if (box->size() != shape.size()) return false;
    for (size_t i = 0; i < box->size(); ++i) {
      const int64_t dim = shape[i].get<int64_t>();
      if (dim != -1 && static_cast<uint64_t>(dim) != (*box)[i]) return false;
    }
  }
  std::vector<const json*> leaves;
  leaves_of(*data, leaves);
  if (static_cast<int64_t>(leaves.size()) != elements) return false;
  const std::string datatype = input.at("datatype").get<std::string>();
  const bool floating = datatype == "FP16" || datatype == "FP32" || datatype == "FP64";
  if (datatype == "FP16" && tensor.dtype != DataType::FLOAT32) return false;
  for (size_t i = 0; i < leaves.size() && floating; ++i) {
    const double value =
        tensor.get(static_cast<int>(i / tensor.cols), static_cast<int>(i % tensor.cols));
    if (leaves[i]->is_null() != std::isnan(value)) return false;
    if (datatype == "FP16" && leaves[i]->is_number() &&
        !nearest_half_of(leaves[i]->get<double>(), static_cast<float>(value))) {
      return false;
    }
  }
  return true;
}

// Every decoded tensor against the last input object of its name in the plainly read body.
bool sent_as_decoded(const json& body, const zyvo::rt::TensorMap& tensors) {
  const auto inputs = body.find("inputs");
  if (inputs == body.end() || !inputs->is_array()) return false;
  for (const auto& [name, tensor] : tensors) {
    const json* last = nullptr;
    for (const json& input : *inputs) {
      if (!input.is_object()) return false;
      if (input.value("name", json()) == json(name)) last = &input;
    }
    if (last == nullptr || !matches_its_object(*last, tensor)) return false;
  }
  return true;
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
  if (const std::optional<json> plain = plainly_read(body)) {
    if (!sent_as_decoded(*plain, decoded.value())) __builtin_trap();
  }
  return 0;
}
