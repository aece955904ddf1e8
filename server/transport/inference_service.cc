#include "server/transport/inference_service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/protocol/oip_codec.h"
#include "server/serving/batcher.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/serving/prediction_start.h"

namespace zyvo_server {
namespace {

using Clock = std::chrono::steady_clock;

enum class WaitOutcome { READY, TIMED_OUT, CANCELLED };

// Waits for `future` until it is ready, until `timeout_ms` (when above 0) has passed, or until
// the call is cancelled. The cancellation check is what lets a shutdown whose grace period has
// run out end calls that would otherwise wait without limit.
WaitOutcome wait_for_result(std::future<PredictionResult>& future, grpc::ServerContext* context,
                            int timeout_ms) {
  constexpr auto kPollInterval = std::chrono::milliseconds(50);
  const bool has_deadline = timeout_ms > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);
  for (;;) {
    auto until = Clock::now() + kPollInterval;
    if (has_deadline && deadline < until) until = deadline;
    if (future.wait_until(until) == std::future_status::ready) return WaitOutcome::READY;
    if (has_deadline && Clock::now() >= deadline) return WaitOutcome::TIMED_OUT;
    if (context != nullptr && context->IsCancelled()) return WaitOutcome::CANCELLED;
  }
}

template <typename Spec, typename Metadata>
void fill_tensor_metadata(const std::vector<Spec>& specs,
                          google::protobuf::RepeatedPtrField<Metadata>* out) {
  for (const Spec& spec : specs) {
    Metadata* entry = out->Add();
    entry->set_name(spec.name);
    entry->set_datatype(std::string(OipCodec::zyvo_to_oip_dtype(spec.dtype)));
    for (const int64_t dim : spec.shape) entry->add_shape(dim);
  }
}

grpc::Status not_found(const std::string& name) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "model '" + name + "' not found");
}

}  // namespace

InferenceServiceImpl::InferenceServiceImpl(std::shared_ptr<ModelRegistry> registry,
                                           std::shared_ptr<BatcherRegistry> batchers,
                                           const ServerConfig& config)
    : registry_(std::move(registry)), batchers_(std::move(batchers)), config_(config) {}

grpc::Status InferenceServiceImpl::ServerLive(grpc::ServerContext*,
                                              const inference::ServerLiveRequest*,
                                              inference::ServerLiveResponse* response) {
  response->set_live(true);
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ServerReady(grpc::ServerContext*,
                                               const inference::ServerReadyRequest*,
                                               inference::ServerReadyResponse* response) {
  response->set_ready(true);
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelReady(grpc::ServerContext*,
                                              const inference::ModelReadyRequest* request,
                                              inference::ModelReadyResponse* response) {
  response->set_ready(registry_->is_ready(request->name(), request->version()));
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ServerMetadata(grpc::ServerContext*,
                                                  const inference::ServerMetadataRequest*,
                                                  inference::ServerMetadataResponse* response) {
  response->set_name(config_.server_name);
  response->set_version(config_.server_version);
  response->add_extensions("model-repository");
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelMetadata(grpc::ServerContext*,
                                                 const inference::ModelMetadataRequest* request,
                                                 inference::ModelMetadataResponse* response) {
  const std::shared_ptr<zyvo::rt::Model> model =
      registry_->get(request->name(), request->version());
  if (!model) return not_found(request->name());
  response->set_name(request->name());
  response->set_platform("zyvo");
  for (const std::string& version : registry_->versions(request->name())) {
    response->add_versions(version);
  }
  fill_tensor_metadata(model->inputs(), response->mutable_inputs());
  fill_tensor_metadata(model->outputs(), response->mutable_outputs());
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelInfer(grpc::ServerContext* context,
                                              const inference::ModelInferRequest* request,
                                              inference::ModelInferResponse* response) {
  const std::string& model_name = request->model_name();
  const std::shared_ptr<zyvo::rt::Model> model =
      registry_->get(model_name, request->model_version());
  if (!model) return not_found(model_name);
  auto inputs = OipCodec::decode_grpc_request(*request);
  if (!inputs.ok()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, inputs.message());
  std::vector<std::string> output_names;
  output_names.reserve(static_cast<size_t>(request->outputs_size()));
  for (const auto& output : request->outputs()) output_names.push_back(output.name());

  const auto start = Clock::now();
  Batcher* batcher = batchers_ ? batchers_->get(model_name, request->model_version()) : nullptr;
  std::future<PredictionResult> future;
  try {
    future = start_prediction(model, batcher, std::move(inputs).value(), output_names);
  } catch (const std::system_error& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string("cannot start the prediction: ") + e.what());
  }
  // Without a batcher, leaving this function before the result waits for the prediction task:
  // destroying its future joins the task's thread.
  switch (wait_for_result(future, context, config_.inference_timeout_ms)) {
    case WaitOutcome::TIMED_OUT:
      Metrics::instance()->record_timeout(model_name);
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          timeout_message(config_.inference_timeout_ms));
    case WaitOutcome::CANCELLED:
      return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
    case WaitOutcome::READY:
      break;
  }
  const double latency = seconds_since(start);
  PredictionResult result = take_result(future);
  Metrics::instance()->record_request(model_name, result.ok(), latency);
  if (!result.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, result.message());
  OipCodec::encode_grpc_response(model_name, request->model_version(), request->id(),
                                 result.value(), model->outputs(), response);
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelStreamInfer(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<inference::ModelInferResponse, inference::ModelInferRequest>* stream) {
  inference::ModelInferRequest request;
  while (stream->Read(&request)) {
    inference::ModelInferResponse response;
    grpc::Status status = ModelInfer(context, &request, &response);
    if (!status.ok()) return status;
    stream->Write(response);
  }
  return grpc::Status::OK;
}

std::unique_ptr<grpc::Server> start_grpc_server(std::shared_ptr<ModelRegistry> registry,
                                                std::shared_ptr<BatcherRegistry> batchers,
                                                const ServerConfig& config) {
  // Never destroyed; a static, so that it stays reachable and leak checkers do not report it.
  static InferenceServiceImpl* const service =
      new InferenceServiceImpl(std::move(registry), std::move(batchers), config);
  int threads = config.grpc_threads;
  if (threads < 1) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;

  grpc::ResourceQuota quota("zyvo-grpc");
  quota.SetMaxThreads(threads);
  grpc::ServerBuilder builder;
  builder.SetResourceQuota(quota);
  // The library's default SO_REUSEPORT would let a second server bind the same port and silently
  // take a share of its calls; a port in use must be reported instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("0.0.0.0:" + std::to_string(config.grpc_port),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server;
  try {
    server = builder.BuildAndStart();
  } catch (const std::exception& e) {
    std::cerr << "[gRPC] " << e.what() << std::endl;
  }
  if (!server) {
    std::cerr << "[gRPC] Cannot start the server on port " << config.grpc_port
              << " — continuing without gRPC" << std::endl;
    return nullptr;
  }
  std::cout << "[gRPC] Listening on port " << config.grpc_port << " (" << threads << " threads)"
            << std::endl;
  return server;
}

}  // namespace zyvo_server
