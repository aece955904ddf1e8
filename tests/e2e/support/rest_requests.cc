/*
 * Turns test data into REST inference requests and picks results out of the JSON answers. Bodies
 * are built as text and posted by post_infer; its HttpResponse goes to error_message when refused,
 * or is parsed by the test for output_named.
 */
#include "support/rest_requests.h"

#include <gtest/gtest.h>

#include <utility>

namespace zyvo_e2e {

std::unique_ptr<ServerProcess> start_server(const std::string& config,
                                            std::map<std::string, std::filesystem::path> models) {
  ServerOptions options;
  options.config_json = config;
  options.models = std::move(models);
  return ServerProcess::start(options);
}

std::vector<float> float_rows(const std::vector<std::vector<double>>& rows,
                              const std::vector<size_t>& columns) {
  std::vector<float> data;
  for (const auto& row : rows) {
    for (size_t j : columns) data.push_back(static_cast<float>(row[j]));
  }
  return data;
}

std::string repeated_fp32_body(const std::string& input, int rows, int cols,
                               const std::string& value) {
  // Widened before multiplying, so the product is not limited to the range of int.
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  std::string data;
  // Room for every value and a comma: 2 x 3 values of "0.5" reserve 6 * 4 = 24 bytes for the 23
  // written.
  data.reserve(count * (value.size() + 1));
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) data += ',';
    data += value;
  }
  return R"({"inputs":[{"name":")" + input + R"(","datatype":"FP32","shape":[)" +
         std::to_string(rows) + "," + std::to_string(cols) + R"(],"data":[)" + data + "]}]}";
}

HttpResponse post_infer(int port, const std::string& model, const std::string& body) {
  return http_post(port, "/v2/models/" + model + "/infer", body);
}

std::string error_message(const HttpResponse& response) {
  return nlohmann::json::parse(response.body)["error"];
}

nlohmann::json output_named(const nlohmann::json& body, const std::string& name) {
  for (const auto& out : body["outputs"]) {
    // The first match wins if a name occurs twice.
    if (out["name"] == name) return out;
  }
  // Not fatal: the test goes on with the null value returned below.
  ADD_FAILURE() << "no output " << name << " in " << body.dump();
  return {};
}

}  // namespace zyvo_e2e
