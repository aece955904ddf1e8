// The gRPC face of the server: the synchronous inference.GRPCInferenceService with its seven
// calls, and start_grpc_server, which the process entry calls once. The handlers run on the gRPC
// library's server threads, any number at once; they only read the service's own fields.
#pragma once

#include <memory>

#include "proto/open_inference_grpc.grpc.pb.h"
#include "server/serving/config.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace zyvo_server {

class BatcherRegistry;
class ModelRegistry;

class InferenceServiceImpl final : public inference::GRPCInferenceService::Service {
 public:
  InferenceServiceImpl(std::shared_ptr<ModelRegistry> registry,
                       std::shared_ptr<BatcherRegistry> batchers, const ServerConfig& config);

  grpc::Status ServerLive(grpc::ServerContext* context, const inference::ServerLiveRequest* request,
                          inference::ServerLiveResponse* response) override;
  grpc::Status ServerReady(grpc::ServerContext* context,
                           const inference::ServerReadyRequest* request,
                           inference::ServerReadyResponse* response) override;
  grpc::Status ModelReady(grpc::ServerContext* context, const inference::ModelReadyRequest* request,
                          inference::ModelReadyResponse* response) override;
  grpc::Status ServerMetadata(grpc::ServerContext* context,
                              const inference::ServerMetadataRequest* request,
                              inference::ServerMetadataResponse* response) override;
  grpc::Status ModelMetadata(grpc::ServerContext* context,
                             const inference::ModelMetadataRequest* request,
                             inference::ModelMetadataResponse* response) override;
  // NOT_FOUND for a model or version the repository does not hold, INVALID_ARGUMENT for inputs
  // that do not decode, DEADLINE_EXCEEDED when the result is not ready within
  // inference_timeout_ms (above 0), INTERNAL with the prediction's message, CANCELLED when the
  // call was cancelled while it waited (the client went away, or the server's shutdown grace
  // ran out).
  grpc::Status ModelInfer(grpc::ServerContext* context, const inference::ModelInferRequest* request,
                          inference::ModelInferResponse* response) override;
  // ModelInfer for each message read, one response written per request in order; the first
  // status that is not OK ends the stream.
  grpc::Status ModelStreamInfer(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<inference::ModelInferResponse, inference::ModelInferRequest>* stream)
      override;

 private:
  std::shared_ptr<ModelRegistry> registry_;
  std::shared_ptr<BatcherRegistry> batchers_;
  ServerConfig config_;
};

// Builds and starts the gRPC server on 0.0.0.0:grpc_port without TLS, its threads capped at
// grpc_threads (the hardware concurrency when below 1), and writes "[gRPC] Listening on port "
// to standard output. When the server cannot be built or its port bound, says so on standard
// error instead and returns null. The service object is never destroyed, and neither are the
// repository and batcher registry it holds.
std::unique_ptr<grpc::Server> start_grpc_server(std::shared_ptr<ModelRegistry> registry,
                                                std::shared_ptr<BatcherRegistry> batchers,
                                                const ServerConfig& config);

}  // namespace zyvo_server
