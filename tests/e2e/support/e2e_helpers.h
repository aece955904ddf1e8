// Shared pieces of the end-to-end tests: the standard model directory, request builders for REST
// and gRPC, and readers for the answers and the metrics text. Plain functions, no shared state.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/open_inference_grpc.grpc.pb.h"

namespace zyvo_e2e {

// regressor.zyvo and classifier.zyvo (flat), and multi/1 (regressor), multi/2 (classifier) and
// multi/10 (regressor): three model names, five files.
std::map<std::string, std::filesystem::path> standard_models();

// The standard models and failing.zyvo (the fixture loader/reads_two_columns, whose one input "x"
// is declared [-1, -1]): it loads, and every prediction of rows of one column fails with
// kFailingModelMessage.
std::map<std::string, std::filesystem::path> standard_models_and_a_failing_one();
constexpr const char* kFailingModelMessage =
    "zyvo: tree ensemble input has 1 features, model expects 2";

// A REST inference body with one FP32 input; `extra` is spliced in as further members.
std::string infer_body(const std::string& input, int rows, int cols, const std::vector<float>& data,
                       const std::string& extra = "");

// The value of the sample whose name and labels are `sample` (the text before the space) in a
// Prometheus exposition; -1 when absent.
double metric(const std::string& text, const std::string& sample);
// The current metrics text of the server at `rest_port`.
std::string metrics_text(int rest_port);

std::unique_ptr<inference::GRPCInferenceService::Stub> grpc_stub(int grpc_port);

// Writes the model file of `text` (protobuf text format) to `path` and returns `path`; a test
// failure when the text is not a model.
std::filesystem::path encoded_model(const std::string& text, const std::filesystem::path& path);

// A gRPC inference request with one FP32 input in typed contents.
inference::ModelInferRequest fp32_request(const std::string& model, const std::string& version,
                                          const std::string& input, int rows, int cols,
                                          const std::vector<float>& values);

// Output `name` of a response as floats, from raw_output_contents or typed contents.
std::vector<float> fp32_output(const inference::ModelInferResponse& response,
                               const std::string& name);
// The same as doubles, for FP64 outputs.
std::vector<double> fp64_output(const inference::ModelInferResponse& response,
                                const std::string& name);

// The names of the outputs of a REST inference response body, in order.
std::vector<std::string> output_names(const std::string& body);

}  // namespace zyvo_e2e
