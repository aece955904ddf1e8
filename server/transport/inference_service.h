// The gRPC face of the server: inference.GRPCInferenceService with its seven calls on the gRPC
// callback API, and start_grpc_server, which the process entry calls once. Handlers run on the
// library's callback threads and never wait there: inference calls finish from the inference
// path's completion, so no call is refused for want of a thread and an idle stream holds none.
// An inference call whose answer its client does not take at the floor rate over the write limit
// is cancelled (answer_watch.h).
#pragma once

#include <chrono>
#include <memory>

#include "proto/open_inference_grpc.grpc.pb.h"
#include "server/serving/config.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace zyvo_server {

class GrpcListener;
class InferencePath;
class ModelRegistry;

class InferenceServiceImpl final : public inference::GRPCInferenceService::CallbackService {
 public:
  InferenceServiceImpl(std::shared_ptr<ModelRegistry> registry,
                       std::shared_ptr<InferencePath> inference, const ServerConfig& config);

// Declares the override of the unary call NAME, which reads an inference::NAME##Request and
// fills an inference::NAME##Response, as every unary call of the service does.
#define ZYVO_UNARY_CALL(NAME)                                             \
  grpc::ServerUnaryReactor* NAME(grpc::CallbackServerContext* context,    \
                                 const inference::NAME##Request* request, \
                                 inference::NAME##Response* response) override
  ZYVO_UNARY_CALL(ServerLive);
  ZYVO_UNARY_CALL(ServerReady);
  ZYVO_UNARY_CALL(ModelReady);
  ZYVO_UNARY_CALL(ServerMetadata);
  ZYVO_UNARY_CALL(ModelMetadata);
  // NOT_FOUND for a model or version the repository does not hold, INVALID_ARGUMENT for inputs
  // that do not decode, DEADLINE_EXCEEDED at inference_timeout_ms (above 0) when the result is
  // not there yet, INTERNAL with the prediction's message.
  ZYVO_UNARY_CALL(ModelInfer);
#undef ZYVO_UNARY_CALL

  // One ModelInfer per message read, one response written per request in order, the next
  // message read only once the response is written; the first status that is not OK ends the
  // stream, and the client's closing its side ends it with OK.
  grpc::ServerBidiReactor<inference::ModelInferRequest, inference::ModelInferResponse>*
  ModelStreamInfer(grpc::CallbackServerContext* context) override;

 private:
  std::shared_ptr<ModelRegistry> registry_;
  std::shared_ptr<InferencePath> inference_;
  ServerConfig config_;
};

// The started gRPC front end: the server, and the listener that accepts the port's connections
// and hands them to it. Used by the process entry's thread alone.
class GrpcFrontEnd {
 public:
  GrpcFrontEnd(std::unique_ptr<grpc::Server> server, std::unique_ptr<GrpcListener> listener);
  GrpcFrontEnd(const GrpcFrontEnd&) = delete;
  GrpcFrontEnd& operator=(const GrpcFrontEnd&) = delete;
  ~GrpcFrontEnd();  // shuts down with no grace, unless done before

  // Stops taking connections, then shuts the server down: calls under way may finish until
  // `deadline`, and the rest are cancelled.
  void shutdown(std::chrono::system_clock::time_point deadline);

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<GrpcListener> listener_;
};

// Builds and starts the gRPC server on 0.0.0.0:grpc_port without TLS, its threads capped at
// grpc_threads (the hardware concurrency when below 1), its answers held to the write limit, and
// writes "[gRPC] Listening on port " to standard output. When the server cannot be built or its
// port bound, says so on standard error instead and returns null. The service object is never
// destroyed, and neither are the repository and inference path it holds.
std::unique_ptr<GrpcFrontEnd> start_grpc_server(std::shared_ptr<ModelRegistry> registry,
                                                std::shared_ptr<InferencePath> inference,
                                                const ServerConfig& config);

}  // namespace zyvo_server
