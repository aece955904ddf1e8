// JSON texts of the REST answers other than inference results: the error body, server metadata
// and model metadata. Built by the REST handlers on their event-loop threads; pure functions of
// their arguments, safe to call from any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/model_types.h"

namespace zyvo_server {

struct ServerConfig;

// {"error":"<message>"} with the quotation mark, the reverse solidus and the control characters
// below U+0020 escaped; every other byte, non-ASCII and invalid UTF-8 included, is copied as it is.
// Never throws except for a failed allocation.
std::string error_body(std::string_view message);

// {"extensions":["model-repository"],"name":...,"version":...} from the configuration.
// Throws nlohmann::json::type_error when the server name or version is not valid UTF-8.
std::string server_metadata_body(const ServerConfig& config);

// The metadata object of one model version: "inputs", "name", "outputs", "platform" ("zyvo") and
// "versions", each tensor as {"datatype","name","shape"} in declaration order.
// Throws nlohmann::json::type_error when any of the strings is not valid UTF-8.
std::string model_metadata_body(const std::string& model_name,
                                const std::vector<std::string>& versions,
                                const std::vector<zyvo::rt::InputSpec>& inputs,
                                const std::vector<zyvo::rt::OutputSpec>& outputs);

}  // namespace zyvo_server
