// The REST front end: health, metrics, server and model metadata, readiness and inference routes
// of the Open Inference Protocol. The process entry registers the routes and runs the listener
// once, on its main thread; the handlers then run on the listener's event-loop threads.
#pragma once

#include <functional>
#include <memory>

namespace zyvo_server {

class InferencePath;
class ModelRegistry;
struct ServerConfig;

// The ten routes with the state their handlers keep (the repository, the batcher registry and a
// copy of the configuration). Move-only; the HTTP framework's types stay inside the REST
// translation unit.
class RestRoutes {
 public:
  struct Table;  // defined where the routes are built

  explicit RestRoutes(std::unique_ptr<Table> table);
  RestRoutes(RestRoutes&& other) noexcept;
  RestRoutes& operator=(RestRoutes&& other) noexcept;
  ~RestRoutes();

  // Hands the table over; this object is empty afterwards.
  std::unique_ptr<Table> release();

 private:
  std::unique_ptr<Table> table_;
};

// Builds the routes, in this order: GET /v2/health/live, GET /v2/health/ready, GET /metrics,
// GET /v2, GET /v2/models/{name}/ready, GET /v2/models/{name}/versions/{version}/ready,
// GET /v2/models/{name}, GET /v2/models/{name}/versions/{version},
// POST /v2/models/{name}/infer, POST /v2/models/{name}/versions/{version}/infer.
// A known path asked with another method is answered 405, any other path 404, a body above
// 64 MiB 413, each with the body {"error": message}.
RestRoutes register_rest_handlers(std::shared_ptr<ModelRegistry> registry,
                                  std::shared_ptr<InferencePath> inference,
                                  const ServerConfig& config);

// Serves `routes` on 0.0.0.0 at `port` (0 to 65535; 0: the system chooses) with `threads`
// event-loop threads, and blocks until SIGINT or SIGTERM arrives. A connection whose client takes
// an answer's bytes slower than the floor over `write_limit_ms` is cut (rest_write_watch.h), and
// a body above 64 MiB answered 413 without being read on.
// `on_listening` runs once the listener is open, with the port it listens on; `before_stop` (may be
// empty) runs after the signal while the listener still serves, so that requests in flight can
// still be answered. Returns true after that orderly stop; false, after writing the reason to
// standard error, when the listener cannot be opened. Requests still being predicted when it
// returns may be answered later or not at all; the framework's state they need is never freed.
bool run_rest_server(RestRoutes routes, int port, int threads, int inference_timeout_ms,
                     int write_limit_ms, const std::function<void(int port)>& on_listening,
                     const std::function<void()>& before_stop);

}  // namespace zyvo_server
