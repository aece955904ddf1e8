// The server process: configuration and environment, model repository, batchers, the gRPC and
// REST servers, and an orderly stop on SIGINT or SIGTERM. Everything here runs on the main thread.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/core/model_types.h"
#include "runtime/core/server_memory.h"
#include "runtime/core/working_memory.h"
#include "server/serving/batcher.h"
#include "server/serving/config.h"
#include "server/serving/inference_path.h"
#include "server/serving/metrics.h"
#include "server/serving/model_registry.h"
#include "server/transport/handlers.h"
#include "server/transport/inference_service.h"

namespace {

using zyvo_server::ServerConfig;

// How long pending gRPC calls may run on after the stop signal before they are cancelled.
constexpr auto kGrpcShutdownGrace = std::chrono::seconds(5);

// A port from the environment: decimal digits only (no sign, no blanks; leading zeros are fine),
// at most 65535.
std::optional<int> port_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int port = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    port = port * 10 + (digit - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

// Replaces the port and its fault with what `variable` holds.
void override_port(const char* variable, int& port, std::string& fault) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  if (const std::optional<int> value = port_from_text(text)) {
    port = *value;
    fault.clear();
  } else {
    fault = std::string(variable) + "=" + text;
  }
}

// Variables count as set whenever they exist, even when empty.
void apply_environment(ServerConfig& config) {
  if (const char* dir = std::getenv("ZYVO_MODEL_DIR")) config.model_dir = dir;
  override_port("ZYVO_REST_PORT", config.rest_port, config.rest_port_fault);
  override_port("ZYVO_GRPC_PORT", config.grpc_port, config.grpc_port_fault);
}

// Names on standard error every port that is not one; true when there is none.
bool ports_valid(const ServerConfig& config) {
  bool valid = true;
  for (const std::string* fault : {&config.rest_port_fault, &config.grpc_port_fault}) {
    if (fault->empty()) continue;
    std::cerr << "[Server] " << *fault << " is not a port (a whole number from 0 to 65535)"
              << std::endl;
    valid = false;
  }
  return valid;
}

std::shared_ptr<zyvo_server::ModelRegistry> load_repository(const ServerConfig& config) {
  zyvo::rt::LoadOptions options;
  options.n_threads = config.model_n_threads;
  options.min_rows_per_worker = 64;
  options.run_verification = config.run_verification;
  options.run_warmup = true;
  auto loaded = zyvo_server::ModelRegistry::load(config.model_dir, options);
  if (!loaded.ok()) {
    std::cerr << "[Server] Warning: " << loaded.message() << " — continuing with empty registry"
              << std::endl;
    return std::make_shared<zyvo_server::ModelRegistry>();
  }
  return std::shared_ptr<zyvo_server::ModelRegistry>(std::move(loaded).value());
}

// Lets the requests already sent be answered before the listeners close their connections:
// waits until no request has been in flight for a short quiet spell (a request still on its way
// through a connection shows up within it), or until `deadline`.
void drain(zyvo_server::InferencePath& inference, std::chrono::steady_clock::time_point deadline) {
  constexpr auto kQuiet = std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!inference.wait_idle(deadline)) return;
    std::this_thread::sleep_for(kQuiet);
    if (inference.in_flight() == 0) return;
  }
}

constexpr const char* kUsage =
    "Usage: zyvo_server [CONFIG_FILE]\n"
    "Serves the models of a model directory over REST and gRPC (the Open Inference Protocol).\n"
    "\n"
    "  CONFIG_FILE  the JSON configuration to read (default: configs/server.json)\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "ZYVO_MODEL_DIR, ZYVO_REST_PORT and ZYVO_GRPC_PORT, when set, replace the configuration's\n"
    "model_dir, rest_port and grpc_port.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  const std::string config_path = argc > 1 ? argv[1] : "configs/server.json";
  ServerConfig config = ServerConfig::from_file(config_path);
  apply_environment(config);
  if (!ports_valid(config)) return 1;

  std::cout << "[Server] model_dir=" << config.model_dir << "  rest=" << config.rest_port
            << "  grpc=" << config.grpc_port
            << "  batching=" << (config.batching_enabled ? "on" : "off")
            << "  timeout_ms=" << config.inference_timeout_ms << std::endl;

  zyvo::rt::impl::MemoryBudget::process().set_limit(config.working_memory_budget_bytes());
  zyvo::rt::impl::use_server_memory_settings();
  auto registry = load_repository(config);
  zyvo_server::Metrics::instance()->set_models_loaded(
      static_cast<int>(registry->model_names().size()));
  auto batchers = std::make_shared<zyvo_server::BatcherRegistry>(registry, config);
  // Never destroyed (the gRPC service keeps a reference): requests that are still being
  // predicted when main returns must find it.
  auto inference = std::make_shared<zyvo_server::InferencePath>(
      registry, batchers, config.inference_timeout_ms, /*workers=*/0);

  std::unique_ptr<zyvo_server::GrpcFrontEnd> grpc_front_end =
      zyvo_server::start_grpc_server(registry, inference, config);
  zyvo_server::RestRoutes routes = zyvo_server::register_rest_handlers(registry, inference, config);

  int rest_threads = config.rest_threads;
  if (rest_threads < 1) rest_threads = static_cast<int>(std::thread::hardware_concurrency());
  if (rest_threads < 1) rest_threads = 1;

  const bool served = zyvo_server::run_rest_server(
      std::move(routes), config.rest_port, rest_threads, config.inference_timeout_ms,
      config.write_limit_ms(),
      [&](int port) {
        std::cout << "[REST] Listening on port " << port << " (" << rest_threads
                  << (rest_threads == 1 ? " thread)" : " threads)") << std::endl;
      },
      [&] { drain(*inference, std::chrono::steady_clock::now() + kGrpcShutdownGrace); });

  // Pending calls may finish within the grace period; whatever is left then is cancelled, so a
  // client holding a stream open cannot keep the process alive.
  if (grpc_front_end) {
    grpc_front_end->shutdown(std::chrono::system_clock::now() + kGrpcShutdownGrace);
    grpc_front_end.reset();
  }
  inference.reset();
  batchers.reset();
  registry.reset();
  return served ? 0 : 1;
}
