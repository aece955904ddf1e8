/*
 * Prepares model files and inference requests for tests that talk to a running server, and pulls
 * single values out of its answers. The REST helpers work on strings, the gRPC ones on protobuf
 * messages sent through a stub. Lookups that find nothing return -1 or an empty container, so the
 * calling test decides what an absence means.
 */
#include "support/e2e_helpers.h"

#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/zyvo.pb.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace zyvo_e2e {

std::map<std::string, std::filesystem::path> standard_models() {
  const auto regressor = fixture_model("e2e/regressor");
  const auto classifier = fixture_model("e2e/classifier");
  // Versions 1, 2 and 10 sort as 1, 10, 2 when compared as text. The last in text order (2) holds
  // a different model from the numerically highest (10), so the two orders give distinguishable
  // answers.
  return {{"regressor.zyvo", regressor},
          {"classifier.zyvo", classifier},
          {"multi/1/model.zyvo", regressor},
          {"multi/2/model.zyvo", classifier},
          {"multi/10/model.zyvo", regressor}};
}

std::map<std::string, std::filesystem::path> standard_models_and_a_failing_one() {
  std::map<std::string, std::filesystem::path> models = standard_models();
  models["failing.zyvo"] = fixture_model("loader/reads_two_columns");
  return models;
}

// `extra` is appended as plain text after a comma, so it must be written as members without outer
// braces, such as "parameters":{}. The length of `data` is not checked against rows * cols, which
// lets a test send a mismatched shape.
std::string infer_body(const std::string& input, int rows, int cols, const std::vector<float>& data,
                       const std::string& extra) {
  nlohmann::json tensor = {
      {"name", input}, {"datatype", "FP32"}, {"shape", {rows, cols}}, {"data", data}};
  std::string body = "{\"inputs\":[" + tensor.dump() + "]";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}

double metric(const std::string& text, const std::string& sample) {
  std::istringstream lines(text);
  std::string line;
  // The trailing space makes the match end where the value starts: `hits` finds "hits 3" and
  // yields 3, but passes over "hits_total 9".
  const std::string prefix = sample + " ";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stod(line.substr(prefix.size()));
  }
  return -1;
}

// A failed request leaves an empty body, in which metric() finds nothing and returns -1.
std::string metrics_text(int rest_port) { return http_get(rest_port, "/metrics").body; }

std::filesystem::path encoded_model(const std::string& text, const std::filesystem::path& path) {
  zyvo::ZYVOModel proto;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto)) << text;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed back. The directory has to exist already.
  std::ofstream(path, std::ios::binary) << proto.SerializeAsString();
  return path;
}

std::unique_ptr<inference::GRPCInferenceService::Stub> grpc_stub(int grpc_port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port),
                                     grpc::InsecureChannelCredentials());
  return inference::GRPCInferenceService::NewStub(channel);
}

inference::ModelInferRequest fp32_request(const std::string& model, const std::string& version,
                                          const std::string& input, int rows, int cols,
                                          const std::vector<float>& values) {
  inference::ModelInferRequest request;
  request.set_model_name(model);
  request.set_model_version(version);
  auto* tensor = request.add_inputs();
  tensor->set_name(input);
  tensor->set_datatype("FP32");
  tensor->add_shape(rows);
  tensor->add_shape(cols);
  for (const float v : values) tensor->mutable_contents()->add_fp32_contents(v);
  return request;
}

namespace {

// Output `name` of a response as T, from its raw contents or from the typed ones `typed` picks.
template <typename T, typename TypedContents>
std::vector<T> output_values(const inference::ModelInferResponse& response, const std::string& name,
                             TypedContents typed) {
  for (int i = 0; i < response.outputs_size(); ++i) {
    if (response.outputs(i).name() != name) continue;
    // Raw contents are matched to outputs by position and take precedence over typed ones.
    if (i < response.raw_output_contents_size()) {
      const std::string& raw = response.raw_output_contents(i);
      // The division drops an incomplete trailing element: 8 bytes give two floats or one double.
      std::vector<T> values(raw.size() / sizeof(T));
      std::memcpy(values.data(), raw.data(), values.size() * sizeof(T));
      return values;
    }
    const auto& values = typed(response.outputs(i).contents());
    return std::vector<T>(values.begin(), values.end());
  }
  return {};
}

}  // namespace

std::vector<float> fp32_output(const inference::ModelInferResponse& response,
                               const std::string& name) {
  return output_values<float>(
      response, name, [](const inference::InferTensorContents& contents) -> const auto& {
        return contents.fp32_contents();
      });
}

std::vector<double> fp64_output(const inference::ModelInferResponse& response,
                                const std::string& name) {
  return output_values<double>(
      response, name, [](const inference::InferTensorContents& contents) -> const auto& {
        return contents.fp64_contents();
      });
}

std::vector<std::string> output_names(const std::string& body) {
  std::vector<std::string> names;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends in an empty list.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("outputs")) return names;
  for (const auto& output : json["outputs"]) names.push_back(output.value("name", ""));
  return names;
}

}  // namespace zyvo_e2e
