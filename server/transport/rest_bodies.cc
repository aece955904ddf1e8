// Compact JSON written by nlohmann-json, whose object type keeps members in ascending key order;
// the error body is written without it because it must survive messages that are not valid UTF-8.
#include "server/transport/rest_bodies.h"

#include <nlohmann/json.hpp>

#include "server/protocol/json_text.h"
#include "server/protocol/oip_codec.h"
#include "server/serving/config.h"

namespace zyvo_server {
namespace {

using json = nlohmann::json;

template <typename Spec>
json tensor_metadata(const std::vector<Spec>& specs) {
  json out = json::array();
  for (const Spec& spec : specs) {
    json entry = json::object();
    entry["datatype"] = std::string(OipCodec::zyvo_to_oip_dtype(spec.dtype));
    entry["name"] = spec.name;
    entry["shape"] = spec.shape;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string error_body(std::string_view message) {
  std::string out = "{\"error\":";
  impl::append_json_string(out, message);
  out += '}';
  return out;
}

std::string server_metadata_body(const ServerConfig& config) {
  json body = json::object();
  body["extensions"] = json::array({"model-repository"});
  body["name"] = config.server_name;
  body["version"] = config.server_version;
  return body.dump();
}

std::string model_metadata_body(const std::string& model_name,
                                const std::vector<std::string>& versions,
                                const std::vector<zyvo::rt::InputSpec>& inputs,
                                const std::vector<zyvo::rt::OutputSpec>& outputs) {
  json body = json::object();
  body["inputs"] = tensor_metadata(inputs);
  body["name"] = model_name;
  body["outputs"] = tensor_metadata(outputs);
  body["platform"] = "zyvo";
  body["versions"] = versions;
  return body.dump();
}

}  // namespace zyvo_server
