// Asking a served model over REST in the end-to-end tests: a server started on a config and model
// files, an inference request's data from table rows, the POST itself, and readers for the answer.
// Plain functions, no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace zyvo_e2e {

// A server whose server.json is `config` and whose model directory holds `models` (relative path
// -> source file); null when it did not start.
std::unique_ptr<ServerProcess> start_server(const std::string& config,
                                            std::map<std::string, std::filesystem::path> models);

// The `columns` of every row, row after row, rounded to float: the data of an FP32 input.
std::vector<float> float_rows(const std::vector<std::vector<double>>& rows,
                              const std::vector<size_t>& columns);

// A REST inference body with one FP32 input of `rows` x `cols` elements, each written `value`.
std::string repeated_fp32_body(const std::string& input, int rows, int cols,
                               const std::string& value);

// POST `body` to /v2/models/<model>/infer on `port`.
HttpResponse post_infer(int port, const std::string& model, const std::string& body);

// The "error" member of a refused request's JSON body (the parse throws on a body that is not
// JSON, as a test wants).
std::string error_message(const HttpResponse& response);

// The output called `name` of a parsed inference answer; a test failure and null when absent.
nlohmann::json output_named(const nlohmann::json& body, const std::string& name);

}  // namespace zyvo_e2e
