// The body of a successful REST inference response, built as an nlohmann-json value (whose object
// type keeps members sorted by name) and serialised once in compact form with strict UTF-8
// checking.
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_tensors.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using json = nlohmann::json;

json output_object(const std::string& name, const Tensor& tensor) {
  const int64_t n = impl::element_count(tensor);
  json::array_t data;
  data.reserve(static_cast<size_t>(n));
  if (tensor.dtype == DataType::STRING) {
    for (int64_t i = 0; i < n; ++i) data.emplace_back(impl::string_at(tensor, i));
  } else {
    for (int32_t r = 0; r < tensor.rows; ++r) {
      for (int32_t c = 0; c < tensor.cols; ++c) data.emplace_back(tensor.get(r, c));
    }
  }
  json out = json::object();
  out["data"] = std::move(data);
  out["datatype"] = OipCodec::zyvo_to_oip_dtype(tensor.dtype);
  out["name"] = name;
  out["shape"] = json::array({tensor.rows, tensor.cols});
  return out;
}

// Names the string that made serialisation fail. Only strings that are valid UTF-8 are quoted,
// so the message itself can always be sent back as JSON.
std::string utf8_failure(const std::string& model_name, const std::string& id,
                         const std::vector<impl::NamedTensor>& chosen) {
  if (!simdjson::validate_utf8(model_name)) return "model name is not valid UTF-8";
  if (!simdjson::validate_utf8(id)) return "request id is not valid UTF-8";
  for (const auto& [name, tensor] : chosen) {
    if (!simdjson::validate_utf8(*name)) return "an output name is not valid UTF-8";
    if (tensor->dtype != DataType::STRING) continue;
    for (int64_t i = 0, n = impl::element_count(*tensor); i < n; ++i) {
      if (!simdjson::validate_utf8(impl::string_at(*tensor, i))) {
        return "output '" + *name + "' holds a string that is not valid UTF-8";
      }
    }
  }
  return "response is not valid UTF-8";
}

}  // namespace

zyvo::rt::StatusOr<std::string> OipCodec::build_infer_response_json(
    const std::string& model_name, const std::string& id, const zyvo::rt::TensorMap& outputs,
    const std::vector<zyvo::rt::OutputSpec>& specs) {
  const std::vector<impl::NamedTensor> chosen = impl::chosen_outputs(outputs, specs);
  json body = json::object();
  body["model_name"] = model_name;
  if (!id.empty()) body["id"] = id;
  json::array_t list;
  list.reserve(chosen.size());
  for (const auto& [name, tensor] : chosen) list.push_back(output_object(*name, *tensor));
  body["outputs"] = std::move(list);
  try {
    return body.dump();
  } catch (const json::type_error&) {
    return zyvo::rt::StatusOr<std::string>(ErrorCode::RUNTIME_ERROR,
                                           utf8_failure(model_name, id, chosen));
  }
}

}  // namespace zyvo_server
