#include "server/transport/inference_service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "server/protocol/oip_codec.h"
#include "server/serving/inference_path.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/transport/answer_watch.h"
#include "server/transport/grpc_listener.h"

namespace zyvo_server {
namespace {

using zyvo::rt::impl::status_from_current_exception;

// What one inference call holds of the server's budget: its request message from the moment the
// handler sees it, and its response from the moment it is filled, until the call is done with
// them (the decoded inputs hold their own place while the request is in the inference path).
struct CallHolds {
  zyvo::rt::impl::BudgetHold request;
  zyvo::rt::impl::BudgetHold response;
  uint64_t answer_bytes = 0;  // the serialized response's, once it is filled
};

grpc::Status status_of(const zyvo::rt::Status& refusal) {
  return grpc::Status(refusal.code() == zyvo::rt::ErrorCode::REQUEST_TOO_LARGE
                          ? grpc::StatusCode::INVALID_ARGUMENT
                          : grpc::StatusCode::UNAVAILABLE,
                      refusal.message());
}

// Runs one ModelInfer through the inference path; `done` receives its status once the response
// is filled (or the call has failed), possibly on another thread, possibly before this returns.
// `holds` lives until the call is done with its request and response; a filled response leaves
// its serialized size in it.
void model_infer(InferencePath& path, const inference::ModelInferRequest& request,
                 inference::ModelInferResponse* response, CallHolds& holds,
                 std::function<void(grpc::Status)> done) {
  // Takes the request's place without waiting (this is a gRPC thread); refused, it is answered
  // as the inference path answers a request the budget cannot hold.
  const uint64_t message_bytes = request.ByteSizeLong();
  holds.request = zyvo::rt::impl::BudgetHold();
  if (message_bytes >= zyvo::rt::impl::kChargedBytes) {
    try {
      holds.request.hold_now(message_bytes);
    } catch (...) {
      const zyvo::rt::Status refusal = status_from_current_exception();
      path.refuse(request.model_name(), request.model_version(), refusal,
                  [&done](InferenceOutcome outcome) noexcept {
                    if (outcome.kind == InferenceOutcome::Kind::MODEL_NOT_FOUND) {
                      done(grpc::Status(grpc::StatusCode::NOT_FOUND, outcome.message));
                    } else {
                      done(grpc::Status(outcome.kind == InferenceOutcome::Kind::UNAVAILABLE
                                            ? grpc::StatusCode::UNAVAILABLE
                                            : grpc::StatusCode::INVALID_ARGUMENT,
                                        outcome.message));
                    }
                  });
      return;
    }
  }
  auto decode = [&request, &holds]() -> zyvo::rt::StatusOr<DecodedRequest> {
    auto inputs = OipCodec::decode_grpc_request(request);
    if (!inputs.ok()) return inputs.status();
    // The message stays in memory beside its decoded inputs until the call is done with it.
    DecodedRequest decoded{std::move(inputs).value(), {}, {}, holds.request.bytes()};
    decoded.output_names.reserve(static_cast<size_t>(request.outputs_size()));
    for (const auto& output : request.outputs()) decoded.output_names.push_back(output.name());
    decoded.sent.reserve(static_cast<size_t>(request.inputs_size()));
    for (const auto& input : request.inputs()) {
      decoded.sent.push_back(zyvo::rt::InputSpec{input.name(),
                                                 OipCodec::oip_dtype_to_zyvo(input.datatype()),
                                                 {input.shape().begin(), input.shape().end()}});
    }
    return decoded;
  };
  // The request outlives the answer: a unary call's until its reactor is done, a stream's
  // until the response has been written.
  path.infer(
      request.model_name(), request.model_version(), decode,
      [&request, response, &holds, done = std::move(done)](InferenceOutcome outcome) noexcept {
        using Kind = InferenceOutcome::Kind;
        auto record = [&outcome](bool succeeded) {
          if (outcome.record) outcome.record(succeeded);
        };
        try {
          if (outcome.kind != Kind::OK) record(false);
          switch (outcome.kind) {
            case Kind::MODEL_NOT_FOUND:
              return done(grpc::Status(grpc::StatusCode::NOT_FOUND, outcome.message));
            case Kind::INVALID_INPUT:
              return done(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, outcome.message));
            case Kind::TIMED_OUT:
              return done(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, outcome.message));
            case Kind::PREDICTION_FAILED:
              return done(grpc::Status(grpc::StatusCode::INTERNAL, outcome.message));
            case Kind::UNAVAILABLE:
              return done(grpc::Status(grpc::StatusCode::UNAVAILABLE, outcome.message));
            case Kind::OK:
              break;
          }
          OipCodec::encode_grpc_response(request.model_name(), request.model_version(),
                                         request.id(), outcome.outputs, outcome.model->outputs(),
                                         response);
          // The response waits to be sent beside the outputs and inputs that made it, with the
          // copy the library serializes it into to send it.
          holds.answer_bytes = response->ByteSizeLong();
          const uint64_t response_bytes = 2 * holds.answer_bytes;
          if (response_bytes >= zyvo::rt::impl::kChargedBytes) {
            try {
              zyvo::rt::impl::BudgetHold hold(zyvo::rt::impl::brought_bytes(outcome.outputs) +
                                              outcome.held_bytes + holds.request.bytes());
              hold.hold(response_bytes);
              holds.response = std::move(hold);
            } catch (const zyvo::rt::impl::StatusError&) {
              response->Clear();
              record(false);
              return done(status_of(status_from_current_exception()));
            }
          }
          record(true);
          done(grpc::Status::OK);
        } catch (const std::exception&) {
          record(false);
          done(grpc::Status(grpc::StatusCode::UNKNOWN, status_from_current_exception().message()));
        } catch (...) {
          record(false);
          done(grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling"));
        }
      });
}

// The watch over an answer of `answer_bytes` that the call of `context`, on `connection`, hands to
// the library; when it is to end the call it cancels it.
std::unique_ptr<WatchedAnswer> watch_call_answer(
    grpc::CallbackServerContext* context, const std::shared_ptr<const CallConnection>& connection,
    uint64_t answer_bytes) {
  return watch_answer(connection, answer_bytes, [context] { context->TryCancel(); });
}

// A stream: read one request, answer it, write the response, read the next. At most one of a
// read, a prediction and a write is in progress at a time, so the messages keep their order and
// an idle stream costs no thread. A response being written, and the final status, are watched
// for the write limit; a written message's memory and its place in the budget go before the next
// read, so that an idle stream holds neither.
class StreamReactor final
    : public grpc::ServerBidiReactor<inference::ModelInferRequest, inference::ModelInferResponse> {
 public:
  StreamReactor(InferencePath& path, grpc::CallbackServerContext* context)
      : path_(path), context_(context), connection_(CallConnection::of_peer(context->peer())) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the client closed its side, or the stream broke
      finish(grpc::Status::OK);
      return;
    }
    try {
      model_infer(path_, request_, &response_, holds_, [this](grpc::Status status) {
        if (!status.ok()) {
          finish(status);
          return;
        }
        answer_ = watch_call_answer(context_, connection_, holds_.answer_bytes);
        StartWrite(&response_);
      });
    } catch (const std::exception&) {
      finish(grpc::Status(grpc::StatusCode::UNKNOWN, status_from_current_exception().message()));
    }
  }

  // A failed write is not looked at: the next read finds the broken stream and ends it.
  void OnWriteDone(bool) override {
    answer_.reset();
    request_ = inference::ModelInferRequest();
    response_ = inference::ModelInferResponse();
    holds_ = CallHolds();
    StartRead(&request_);
  }

  void OnDone() override { delete this; }

 private:
  void finish(const grpc::Status& status) {
    answer_ = watch_call_answer(context_, connection_, 0);
    Finish(status);
  }

  InferencePath& path_;
  grpc::CallbackServerContext* const context_;
  const std::shared_ptr<const CallConnection> connection_;
  inference::ModelInferRequest request_;
  inference::ModelInferResponse response_;
  CallHolds holds_;                        // the message being answered
  std::unique_ptr<WatchedAnswer> answer_;  // the response or status being sent
};

// One unary ModelInfer: the reactor that finishes it, what it holds of the budget until it is
// done, and the watch over its answer once it is handed to the library.
class UnaryInferCall final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryInferCall(grpc::CallbackServerContext* context)
      : context_(context), connection_(CallConnection::of_peer(context->peer())) {}

  CallHolds holds;

  // From any thread, once.
  void finish(const grpc::Status& status, uint64_t answer_bytes) {
    answer_ = watch_call_answer(context_, connection_, answer_bytes);
    Finish(status);
  }

  void OnDone() override { delete this; }

 private:
  grpc::CallbackServerContext* const context_;
  const std::shared_ptr<const CallConnection> connection_;
  std::unique_ptr<WatchedAnswer> answer_;
};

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

grpc::ServerUnaryReactor* finished(grpc::CallbackServerContext* context,
                                   const grpc::Status& status) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

}  // namespace

InferenceServiceImpl::InferenceServiceImpl(std::shared_ptr<ModelRegistry> registry,
                                           std::shared_ptr<InferencePath> inference,
                                           const ServerConfig& config)
    : registry_(std::move(registry)), inference_(std::move(inference)), config_(config) {}

grpc::ServerUnaryReactor* InferenceServiceImpl::ServerLive(
    grpc::CallbackServerContext* context, const inference::ServerLiveRequest*,
    inference::ServerLiveResponse* response) {
  response->set_live(true);
  return finished(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* InferenceServiceImpl::ServerReady(
    grpc::CallbackServerContext* context, const inference::ServerReadyRequest*,
    inference::ServerReadyResponse* response) {
  response->set_ready(true);
  return finished(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* InferenceServiceImpl::ModelReady(
    grpc::CallbackServerContext* context, const inference::ModelReadyRequest* request,
    inference::ModelReadyResponse* response) {
  response->set_ready(registry_->is_ready(request->name(), request->version()));
  return finished(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* InferenceServiceImpl::ServerMetadata(
    grpc::CallbackServerContext* context, const inference::ServerMetadataRequest*,
    inference::ServerMetadataResponse* response) {
  response->set_name(config_.server_name);
  response->set_version(config_.server_version);
  response->add_extensions("model-repository");
  return finished(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* InferenceServiceImpl::ModelMetadata(
    grpc::CallbackServerContext* context, const inference::ModelMetadataRequest* request,
    inference::ModelMetadataResponse* response) {
  const std::shared_ptr<zyvo::rt::Model> model =
      registry_->get(request->name(), request->version());
  if (!model) {
    return finished(
        context, grpc::Status(grpc::StatusCode::NOT_FOUND,
                              registry_->not_found_message(request->name(), request->version())));
  }
  response->set_name(request->name());
  response->set_platform("zyvo");
  for (const std::string& version : registry_->versions(request->name())) {
    response->add_versions(version);
  }
  fill_tensor_metadata(model->inputs(), response->mutable_inputs());
  fill_tensor_metadata(model->outputs(), response->mutable_outputs());
  return finished(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* InferenceServiceImpl::ModelInfer(
    grpc::CallbackServerContext* context, const inference::ModelInferRequest* request,
    inference::ModelInferResponse* response) {
  auto* call = new UnaryInferCall(context);
  model_infer(*inference_, *request, response, call->holds, [call](grpc::Status status) {
    call->finish(status, status.ok() ? call->holds.answer_bytes : 0);
  });
  return call;
}

grpc::ServerBidiReactor<inference::ModelInferRequest, inference::ModelInferResponse>*
InferenceServiceImpl::ModelStreamInfer(grpc::CallbackServerContext* context) {
  return new StreamReactor(*inference_, context);
}

GrpcFrontEnd::GrpcFrontEnd(std::unique_ptr<grpc::Server> server,
                           std::unique_ptr<GrpcListener> listener)
    : server_(std::move(server)), listener_(std::move(listener)) {}

GrpcFrontEnd::~GrpcFrontEnd() { shutdown(std::chrono::system_clock::now()); }

void GrpcFrontEnd::shutdown(std::chrono::system_clock::time_point deadline) {
  if (listener_) listener_->stop();
  if (server_) server_->Shutdown(deadline);
  server_.reset();
  listener_.reset();
}

std::unique_ptr<GrpcFrontEnd> start_grpc_server(std::shared_ptr<ModelRegistry> registry,
                                                std::shared_ptr<InferencePath> inference,
                                                const ServerConfig& config) {
  // Never destroyed; a static, so that it stays reachable and leak checkers do not report it.
  static InferenceServiceImpl* const service =
      new InferenceServiceImpl(std::move(registry), std::move(inference), config);
  int threads = config.grpc_threads;
  if (threads < 1) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  set_answer_write_limit(std::chrono::milliseconds(config.write_limit_ms()));

  const auto cannot_start = [&config](const std::string& why) {
    std::cerr << "[gRPC] " << why << std::endl;
    std::cerr << "[gRPC] Cannot start the server on port " << config.grpc_port
              << " — continuing without gRPC" << std::endl;
    return nullptr;
  };
  // The port is the listener's, which hands its connections to the server (grpc_listener.h).
  std::string error;
  std::unique_ptr<GrpcListener> listener = GrpcListener::open(config.grpc_port, error);
  if (!listener) return cannot_start(error);

  grpc::ResourceQuota quota("zyvo-grpc");
  quota.SetMaxThreads(threads);
  grpc::ServerBuilder builder;
  builder.SetResourceQuota(quota);
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server;
  try {
    server = builder.BuildAndStart();
    if (server) listener->start(*server);
  } catch (const std::exception& e) {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    return cannot_start(e.what());
  }
  if (!server) return cannot_start("the library could not build the server");
  std::cout << "[gRPC] Listening on port " << listener->port() << " (" << threads
            << (threads == 1 ? " thread)" : " threads)") << std::endl;
  return std::make_unique<GrpcFrontEnd>(std::move(server), std::move(listener));
}

}  // namespace zyvo_server
