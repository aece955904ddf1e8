// The REST front end on RESTinio: route table, handlers, response sending and the run loop. The
// only translation unit that sees RESTinio and asio. Every handler answers exactly once, through
// a Responder, and turns every exception into a 500 answer instead of letting the framework close
// the connection.
#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/rest_request_fields.h"
#include "server/serving/batcher.h"
#include "server/serving/config.h"
#include "server/serving/inference_path.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/transport/handlers.h"
#include "server/transport/rest_bodies.h"
#include "server/transport/rest_connection_hooks.h"

namespace zyvo_server {
namespace {

using zyvo::rt::impl::status_from_current_exception;

// Bodies above this are answered 413, from their declared length or as they grow past it (the
// parser hooks end such a request where it stands), and never kept.
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{64} << 20;
// Bytes read from a connection at once: one loopback segment, so that a large body arrives in a
// few reads rather than thousands (the framework's default is 4 KiB). Each connection holds one
// such buffer.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// The framework's own write limit covers a whole write, however much the client takes meanwhile:
// it is left out, and the write watch measures the client's progress instead.
constexpr auto kNoFrameworkWriteLimit = std::chrono::hours(24 * 365);
// What the JSON parser's index of a body takes at most: a 32-bit position for every structural
// character and every value's start, at most one a byte.
constexpr uint64_t kParserIndexBytesPerByte = 4;
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The context the event loops run; never destroyed (see run_rest_server).
asio::io_context& event_loops() {
  static asio::io_context* const context = new asio::io_context();
  return *context;
}

// Set on an event-loop thread while a handler runs there.
thread_local bool t_in_handler = false;

// ---------------------------------------------------------------------------------------------
// Responses

struct Response {
  int status = 200;
  std::string body;
  const char* content_type = kJsonContentType;
  const char* allow = nullptr;  // the Allow header of a 405
  // What a large answer's body holds of the working-memory budget, until it has been written.
  zyvo::rt::impl::BudgetHold hold;
};

// A body that gives its hold back when the framework lets go of it, once it has been written.
struct HeldBody {
  std::string text;
  zyvo::rt::impl::BudgetHold hold;
  const char* data() const { return text.data(); }
  size_t size() const { return text.size(); }
};

Response json_response(std::string body, int status) {
  return Response{status, std::move(body), kJsonContentType, nullptr, {}};
}

Response error_response(int status, std::string_view message) {
  return Response{status, error_body(message), kJsonContentType, nullptr, {}};
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// Sends at most one response for its request, from whichever thread calls first; later calls do
// nothing. Shared by a handler and the completion of its inference request.
class Responder {
 public:
  explicit Responder(restinio::request_handle_t request) : request_(std::move(request)) {}

  // Takes the response by value so that its body moves into the framework's buffers.
  void send(Response response) noexcept {
    if (sent_.exchange(true)) return;
    try {
      const restinio::http_status_line_t status{
          restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
          reason_phrase(response.status)};
      auto builder = request_->create_response(status);
      add_headers(builder, response);
      if (response.hold.bytes() > 0) {
        builder.set_body(std::make_shared<HeldBody>(
            HeldBody{std::move(response.body), std::move(response.hold)}));
      } else {
        builder.set_body(std::move(response.body));
      }
      write_out([builder = std::move(builder)]() mutable { builder.done(); });
    } catch (const std::exception& e) {
      std::cerr << "[REST] Failed to send a response: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "[REST] Failed to send a response" << std::endl;
    }
  }

  // A 500 with `message`, when nothing has been sent yet. Never throws.
  void fail(std::string_view message) noexcept {
    try {
      send(error_response(500, message));
    } catch (...) {
      // Building the body failed for want of memory: nothing more can be done for this request.
    }
  }

 private:
  template <typename Builder>
  static void add_headers(Builder& builder, const Response& response) {
    builder.append_header(restinio::http_field::content_type, response.content_type);
    if (response.allow != nullptr)
      builder.append_header(restinio::http_field::allow, response.allow);
  }

  // Runs `write` now, or, inside a handler, once the handler has returned: written at once,
  // RESTinio would start reading the next pipelined request twice over and close the connection
  // ("response_context_table is full").
  template <typename Write>
  static void write_out(Write write) {
    if (!t_in_handler) {
      write();
      return;
    }
    asio::post(event_loops(), [write = std::move(write)]() mutable noexcept {
      try {
        write();
      } catch (const std::exception& e) {
        std::cerr << "[REST] Failed to send a response: " << e.what() << std::endl;
      }
    });
  }

  restinio::request_handle_t request_;
  std::atomic<bool> sent_{false};
};

using Callback = std::function<void(Response)>;

Callback callback_for(const std::shared_ptr<Responder>& responder) {
  return [responder](Response response) { responder->send(std::move(response)); };
}

// ---------------------------------------------------------------------------------------------
// Inference

// The answer of one inference request, on whichever thread completes it: this event-loop thread
// for 404 and 400, a prediction or batcher worker for 200, 400, 500 and 503, the deadline thread
// for 504.
Response infer_response(const std::string& model_name, const std::string& id,
                        const InferenceOutcome& outcome) {
  using Kind = InferenceOutcome::Kind;
  switch (outcome.kind) {
    case Kind::MODEL_NOT_FOUND:
      return error_response(404, outcome.message);
    case Kind::INVALID_INPUT:
      return error_response(400, outcome.message);
    case Kind::TIMED_OUT:
      return error_response(504, outcome.message);
    case Kind::PREDICTION_FAILED:
      return error_response(500, outcome.message);
    case Kind::UNAVAILABLE:
      return error_response(503, outcome.message);
    case Kind::OK:
      break;
  }
  // The outputs stay charged to the budget while their text is written, and so do the inputs.
  zyvo::rt::impl::BudgetHold hold(zyvo::rt::impl::brought_bytes(outcome.outputs) +
                                  outcome.held_bytes);
  auto body = OipCodec::build_infer_response_json(model_name, id, outcome.outputs,
                                                  outcome.model->outputs(), &hold);
  if (!body.ok()) {
    switch (body.status().code()) {
      case zyvo::rt::ErrorCode::REQUEST_TOO_LARGE:  // an answer larger than the whole budget
        return error_response(400, body.message());
      case zyvo::rt::ErrorCode::UNAVAILABLE:
        return error_response(503, body.message());
      default:
        return error_response(500, body.message());
    }
  }
  Response response = json_response(std::move(body).value(), 200);
  response.hold = std::move(hold);
  return response;
}

// Sends the answer of an inference request through `responder`, recorded in the metrics as what
// it is; `id` is the request's id, read while it is decoded.
AnswerFn answer_through(const std::shared_ptr<Responder>& responder, const std::string& model_name,
                        std::shared_ptr<const std::string> id) {
  return [responder, model_name, id = std::move(id)](InferenceOutcome outcome) noexcept {
    try {
      Response response = infer_response(model_name, *id, outcome);
      if (outcome.record) outcome.record(response.status == 200);
      responder->send(std::move(response));
    } catch (...) {
      if (outcome.record) outcome.record(false);
      responder->fail(status_from_current_exception().message());
    }
  };
}

// `admission` holds the body's bytes; while the body is decoded it holds the parser's index of
// it too, then the body alone again (the decoded inputs hold their own once scheduled).
void handle_infer(const std::string& body, rest::BodyAdmission& admission,
                  const std::shared_ptr<Responder>& responder, InferencePath& path,
                  const std::string& model_name, const std::string& version) {
  // The id is read with the outputs during decoding, and only used once the answer is built.
  auto id = std::make_shared<std::string>();
  const uint64_t body_bytes = admission.hold.bytes();
  if (body_bytes > 0) {
    try {
      admission.hold.hold_now(body_bytes + kParserIndexBytesPerByte * body.size());
    } catch (...) {
      path.refuse(model_name, version, status_from_current_exception(),
                  answer_through(responder, model_name, id));
      return;
    }
  }
  auto decode = [&body, &id, &admission, body_bytes]() -> zyvo::rt::StatusOr<DecodedRequest> {
    std::string field_text;
    std::vector<zyvo::rt::InputSpec> sent;
    // A body of declared length comes with room for the parser's padding behind it (and a
    // chunked one often has room, having grown as it arrived): it is parsed where it lies.
    auto inputs = OipCodec::parse_infer_request_json(body, body.capacity(), &field_text, &sent);
    admission.hold.hold(body_bytes);  // the parser has let go of its index
    if (!inputs.ok()) return inputs.status();
    RequestFields fields = read_request_fields(field_text);
    *id = std::move(fields.id);
    return DecodedRequest{std::move(inputs).value(), std::move(fields.output_names),
                          std::move(sent)};
  };
  path.infer(model_name, version, decode, answer_through(responder, model_name, id));
}

// ---------------------------------------------------------------------------------------------
// Metadata and readiness

void handle_model_ready(const Callback& callback, const std::shared_ptr<ModelRegistry>& registry,
                        const std::string& model_name, const std::string& version) {
  if (registry->is_ready(model_name, version)) {
    callback(json_response("{}", 200));
  } else {
    callback(error_response(503, "model not ready"));
  }
}

void handle_model_metadata(const Callback& callback, const std::shared_ptr<ModelRegistry>& registry,
                           const std::string& model_name, const std::string& version) {
  std::shared_ptr<zyvo::rt::Model> model = registry->get(model_name, version);
  if (!model) {
    callback(error_response(404, registry->not_found_message(model_name, version)));
    return;
  }
  callback(json_response(model_metadata_body(model_name, registry->versions(model_name),
                                             model->inputs(), model->outputs()),
                         200));
}

// ---------------------------------------------------------------------------------------------
// Routing

// Route patterns are matched with RE2, which runs in time linear in the path and never recurses
// on it; the standard library's regex engine, RESTinio's default, recurses per character and can
// overflow a thread's stack on a long request path.
struct Re2Engine {
  using compiled_regex_t = std::shared_ptr<const re2::RE2>;
  using match_results_t = std::vector<std::pair<std::size_t, std::size_t>>;
  using matched_item_descriptor_t = match_results_t::value_type;

  static constexpr std::size_t max_capture_groups() { return 16; }

  static compiled_regex_t compile_regex(restinio::string_view_t pattern, bool case_sensitive) {
    re2::RE2::Options options;
    options.set_case_sensitive(case_sensitive);
    options.set_log_errors(false);
    auto regex =
        std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!regex->ok()) throw std::invalid_argument("bad route pattern: " + regex->error());
    return regex;
  }

  static bool try_match(restinio::string_view_t target, const compiled_regex_t& regex,
                        match_results_t& results) {
    const int groups = 1 + regex->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> matches(static_cast<std::size_t>(groups));
    if (!regex->Match(re2::StringPiece(target.data(), target.size()), 0, target.size(),
                      re2::RE2::UNANCHORED, matches.data(), groups)) {
      return false;
    }
    for (const re2::StringPiece& m : matches) {
      const std::size_t begin =
          m.data() == nullptr ? 0 : static_cast<std::size_t>(m.data() - target.data());
      results.emplace_back(begin, begin + m.size());
    }
    return true;
  }

  static std::size_t submatch_begin_pos(const matched_item_descriptor_t& m) { return m.first; }
  static std::size_t submatch_end_pos(const matched_item_descriptor_t& m) { return m.second; }
};

// The framework's info and higher messages, one line each, warnings and errors on standard error.
class RestLogger {
 public:
  template <typename Builder>
  void trace(Builder&&) {}
  template <typename Builder>
  void info(Builder&& builder) {
    write(std::cout, builder());
  }
  template <typename Builder>
  void warn(Builder&& builder) {
    write(std::cerr, builder());
  }
  template <typename Builder>
  void error(Builder&& builder) {
    write(std::cerr, builder());
  }

 private:
  void write(std::ostream& out, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    out << "[REST] " << message << std::endl;
  }

  std::mutex mutex_;
};

struct RestTraits : public restinio::default_traits_t {
  using logger_t = RestLogger;
  using stream_socket_t = rest::ContinueSocket;
  using http_methods_mapper_t = rest::ContinueMethods;
};

using Router =
    restinio::router::generic_express_router_t<Re2Engine, restinio::no_extra_data_factory_t>;
using RouteParams = restinio::router::route_params_t;
// A route's path and method alone, to ask whether a request would reach a handler.
using RouteProbe =
    restinio::router::generic_express_route_entry_t<Re2Engine, restinio::no_extra_data_factory_t>;

// The body length a request declares, when it declares one.
std::optional<std::uint64_t> declared_body_bytes(const restinio::http_request_header_t& header) {
  const auto* value = header.try_get_field(restinio::string_view_t{"Content-Length"});
  if (value == nullptr) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  if (std::from_chars(value->data(), end, length).ptr != end) return std::nullopt;
  return length;
}

// Whether the request's body passes the size limit, by its declared length or as it came.
bool body_too_large(const restinio::request_handle_t& request) {
  rest::ContinueSocket* socket = rest::ContinueSocket::running();
  if (socket != nullptr && socket->admission().past_size_limit) return true;
  const std::optional<std::uint64_t> declared = declared_body_bytes(request->header());
  return declared && *declared > kMaxBodyBytes;
}

// A path parameter with its %XX escapes decoded; text that is not a valid escape stays as sent.
std::string path_parameter(const RouteParams& params, restinio::string_view_t name) {
  if (!params.has(name)) return std::string();
  const restinio::string_view_t raw = params[name];
  auto decoded =
      restinio::utils::try_unescape_percent_encoding<restinio::utils::relaxed_unescape_traits>(raw);
  return decoded ? std::move(*decoded) : std::string(raw.data(), raw.size());
}

// Runs `handle` with a fresh responder for `request`; whatever it throws becomes a 500 unless it
// has already answered.
template <typename Handle>
restinio::request_handling_status_t guarded(const restinio::request_handle_t& request,
                                            Handle&& handle) {
  auto responder = std::make_shared<Responder>(request);
  struct InHandler {
    InHandler() { t_in_handler = true; }
    ~InHandler() { t_in_handler = false; }
  } in_handler;
  try {
    handle(responder);
  } catch (...) {
    responder->fail(status_from_current_exception().message());
  }
  return restinio::request_accepted();
}

constexpr const char* kBinaryExtensionHeader = "Inference-Header-Content-Length";
constexpr const char* kBinaryExtensionRefusal =
    "this server does not take the binary tensor data extension "
    "(Inference-Header-Content-Length): send the inputs' data in the JSON body";

constexpr const char* kModelPath = "/v2/models/:model_name([^/]*)";
constexpr const char* kVersionPath = "/v2/models/:model_name([^/]*)/versions/:version([^/]*)";

}  // namespace

struct RestRoutes::Table {
  Router router;
  std::vector<RouteProbe> probes;  // every route of `router` that a handler answers

  // Whether a request with `header` (method set) reaches one of those handlers.
  bool routes(const restinio::http_request_header_t& header) const {
    restinio::router::impl::target_path_holder_t target{header.path()};
    RouteParams params;
    for (const RouteProbe& probe : probes) {
      if (probe.match(header, target, params)) return true;
    }
    return false;
  }
};

RestRoutes::RestRoutes(std::unique_ptr<Table> table) : table_(std::move(table)) {}
RestRoutes::RestRoutes(RestRoutes&& other) noexcept = default;
RestRoutes& RestRoutes::operator=(RestRoutes&& other) noexcept = default;
RestRoutes::~RestRoutes() = default;
std::unique_ptr<RestRoutes::Table> RestRoutes::release() { return std::move(table_); }

RestRoutes register_rest_handlers(std::shared_ptr<ModelRegistry> registry,
                                  std::shared_ptr<InferencePath> inference,
                                  const ServerConfig& config) {
  auto table = std::make_unique<RestRoutes::Table>();
  Router& router = table->router;
  const auto options = restinio::path2regex::options_t{}.sensitive(true);
  const std::string model_path = kModelPath;
  const std::string version_path = kVersionPath;

  struct Route {
    restinio::http_method_id_t method;
    std::string pattern;
    const char* allow;
    std::function<void(const restinio::request_handle_t&, const RouteParams&,
                       const std::shared_ptr<Responder>&)>
        handle;
  };
  const auto get = restinio::http_method_get();
  const auto post = restinio::http_method_post();
  auto infer = [inference](const restinio::request_handle_t& request, const RouteParams& params,
                           const std::shared_ptr<Responder>& responder) {
    // What the body holds of the budget, until its memory is given back below.
    rest::BodyAdmission admission;
    if (rest::ContinueSocket* socket = rest::ContinueSocket::running()) {
      admission = socket->take_admission();
    }
    const std::string model_name = path_parameter(params, "model_name");
    const std::string version = path_parameter(params, "version");
    if (admission.refused()) {
      inference->refuse(model_name, version, admission.refusal,
                        answer_through(responder, model_name, std::make_shared<std::string>()));
    } else if (request->header().has_field(restinio::string_view_t{kBinaryExtensionHeader})) {
      // The binary tensor data extension puts raw tensor bytes behind a JSON header of this
      // length: such a body is no JSON, and reading its head as a request would miss its tensors.
      responder->send(error_response(400, kBinaryExtensionRefusal));
    } else {
      handle_infer(request->body(), admission, responder, *inference, model_name, version);
    }
    // Decoded (the tensors own their data): the body's memory may receive a later body.
    rest::BodyBuffers::give(std::move(const_cast<std::string&>(request->body())));
  };
  auto ready = [registry](const restinio::request_handle_t&, const RouteParams& params,
                          const std::shared_ptr<Responder>& responder) {
    handle_model_ready(callback_for(responder), registry, path_parameter(params, "model_name"),
                       path_parameter(params, "version"));
  };
  auto metadata = [registry](const restinio::request_handle_t&, const RouteParams& params,
                             const std::shared_ptr<Responder>& responder) {
    handle_model_metadata(callback_for(responder), registry, path_parameter(params, "model_name"),
                          path_parameter(params, "version"));
  };
  auto empty_object = [](const restinio::request_handle_t&, const RouteParams&,
                         const std::shared_ptr<Responder>& responder) {
    responder->send(json_response("{}", 200));
  };

  // The unversioned routes pass an empty version, which the repository reads as the greatest.
  const std::vector<Route> routes = {
      {get, "/v2/health/live", "GET", empty_object},
      {get, "/v2/health/ready", "GET", empty_object},
      {get, "/metrics", "GET",
       [](const restinio::request_handle_t&, const RouteParams&,
          const std::shared_ptr<Responder>& responder) {
         responder->send(
             Response{200, Metrics::instance()->prometheus_text(), kMetricsContentType, nullptr});
       }},
      {get, "/v2", "GET",
       [config](const restinio::request_handle_t&, const RouteParams&,
                const std::shared_ptr<Responder>& responder) {
         responder->send(json_response(server_metadata_body(config), 200));
       }},
      {get, model_path + "/ready", "GET", ready},
      {get, version_path + "/ready", "GET", ready},
      {get, model_path, "GET", metadata},
      {get, version_path, "GET", metadata},
      {post, model_path + "/infer", "POST", infer},
      {post, version_path + "/infer", "POST", infer},
  };
  for (const Route& route : routes) {
    table->probes.emplace_back(
        route.method, route.pattern, options,
        [](restinio::request_handle_t, RouteParams) { return restinio::request_rejected(); });
    router.add_handler(
        route.method, route.pattern, options,
        [handle = route.handle](restinio::request_handle_t request, RouteParams params) {
          return guarded(request, [&](const std::shared_ptr<Responder>& responder) {
            handle(request, params, responder);
          });
        });
  }
  // Tried only after every route above: a known path asked with another method.
  for (const Route& route : routes) {
    router.add_handler(restinio::router::none_of_methods(route.method), route.pattern, options,
                       [allow = route.allow](restinio::request_handle_t request, RouteParams) {
                         return guarded(request, [&](const std::shared_ptr<Responder>& responder) {
                           Response response = error_response(405, "method not allowed");
                           response.allow = allow;
                           responder->send(std::move(response));
                         });
                       });
  }
  router.non_matched_request_handler([](restinio::request_handle_t request) {
    return guarded(request, [](const std::shared_ptr<Responder>& responder) {
      responder->send(error_response(404, "not found"));
    });
  });
  return RestRoutes(std::move(table));
}

namespace {

// What a stopped server leaves behind on purpose: late completions of the inference path may
// still answer through connections of event_loops() after run_rest_server has returned, so
// neither it nor the server is ever destroyed.
struct StoppedServer {
  restinio::running_server_handle_t<RestTraits> server;
};

}  // namespace

bool run_rest_server(RestRoutes routes, int port, int threads, int inference_timeout_ms,
                     int write_limit_ms, const std::function<void(int port)>& on_listening,
                     const std::function<void()>& before_stop) {
  std::shared_ptr<RestRoutes::Table> table(routes.release());

  // Installed before the listener opens, so that a signal arriving during start-up is not lost.
  asio::io_context signal_loop;
  asio::signal_set signals(signal_loop, SIGINT, SIGTERM);
  signals.async_wait([](const asio::error_code&, int) {});

  // The framework's own time-out must never cut a request short of the server's 504.
  const auto request_timeout =
      inference_timeout_ms > 0
          ? std::chrono::steady_clock::duration(std::chrono::milliseconds(inference_timeout_ms) +
                                                std::chrono::seconds(30))
          : std::chrono::steady_clock::duration(std::chrono::hours(24 * 365));

  // The port the listener got, which the system chooses for port 0; set before run_async returns.
  auto bound_port = std::make_shared<std::atomic<int>>(port);
  auto settings =
      restinio::server_settings_t<RestTraits>{}
          .address("0.0.0.0")
          .port(static_cast<std::uint16_t>(port))
          .acceptor_post_bind_hook([bound_port](asio::ip::tcp::acceptor& acceptor) {
            bound_port->store(acceptor.local_endpoint().port());
          })
          .handle_request_timeout(request_timeout)
          .write_http_response_timelimit(kNoFrameworkWriteLimit)
          .buffer_size(kReadBufferBytes)
          .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                        .max_url_size(64 * 1024)
                                        .max_field_name_size(8 * 1024)
                                        .max_field_value_size(64 * 1024)
                                        .max_field_count(256)
                                        .max_body_size(kMaxBodyBytes))
          .request_handler([table](restinio::request_handle_t request) {
            // A body no handler took lets go of its place in the budget once it is handled.
            struct LeftAdmission {
              ~LeftAdmission() {
                if (rest::ContinueSocket* socket = rest::ContinueSocket::running()) {
                  socket->admission() = rest::BodyAdmission{};
                }
              }
            } left;
            try {
              if (body_too_large(request)) {
                return guarded(request, [](const std::shared_ptr<Responder>& responder) {
                  responder->send(error_response(
                      413, "request body larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
                });
              }
              return table->router(request);
            } catch (const std::exception&) {
              // Only routing throws here (the handlers catch their own): a path that cannot be
              // normalised, such as one with a malformed %-escape.
              const zyvo::rt::Status refused = status_from_current_exception("bad request path: ");
              return guarded(request, [&](const std::shared_ptr<Responder>& responder) {
                responder->send(error_response(400, refused.message()));
              });
            }
          });

  rest::write_limit() = std::chrono::milliseconds(std::max(write_limit_ms, 1));

  // A request that asks to be told before it sends its body: refused at once when its body is
  // too large or no handler takes it; the request handler then answers it as it would have.
  rest::continue_gate() = [table](const restinio::http_request_header_t& header,
                                  std::optional<std::uint64_t> content_length) {
    if (content_length && *content_length > kMaxBodyBytes) return false;
    return table->routes(header);
  };

  // A static, so that the state stays reachable and leak checkers do not report it.
  static StoppedServer* const state = new StoppedServer();
  try {
    state->server = restinio::run_async<RestTraits>(
        restinio::external_io_context(event_loops()), std::move(settings),
        static_cast<std::size_t>(threads < 1 ? 1 : threads));
  } catch (const std::exception& e) {
    std::cerr << "[REST] Cannot listen on 0.0.0.0:" << port << ": " << e.what() << std::endl;
    return false;
  }
  on_listening(bound_port->load());
  signal_loop.run();  // returns once SIGINT or SIGTERM has arrived
  if (before_stop) before_stop();
  state->server->stop();
  state->server->wait();
  return true;
}

}  // namespace zyvo_server
