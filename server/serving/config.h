// The server's settings, read once at start-up from a JSON file by the process entry, which then
// hands copies to the batcher registry, the REST routes and the gRPC service. A plain value type:
// every user keeps its own copy, so no locking is needed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zyvo_server {

// Per-model overrides of the batching settings; -1 in a field means the file did not give it.
struct ModelBatchConfig {
  int max_batch_size = -1;
  int batch_timeout_ms = -1;
};

// Every field is a JSON key of the same name. Only the ports are checked here; each user decides
// what a thread count, size or time-out outside its usable range means.
struct ServerConfig {
  std::string model_dir = "/models";
  int rest_port = 8080;
  int grpc_port = 8081;
  // Empty, or what was given for that port instead of a port (a whole number from 0 to 65535):
  // the key and its JSON text ("rest_port 93616"), or an environment variable and its value
  // ("ZYVO_REST_PORT=abc"). The port keeps its earlier value. The process refuses to start on it.
  std::string rest_port_fault;
  std::string grpc_port_fault;
  int rest_threads = 0;     // below 1: the hardware concurrency
  int grpc_threads = 0;     // below 1: the hardware concurrency
  int model_n_threads = 1;  // worker threads per loaded model; 0: the hardware concurrency
  bool run_verification = true;
  bool batching_enabled = false;
  int max_batch_size = 32;
  int batch_timeout_ms = 5;
  std::unordered_map<std::string, ModelBatchConfig> model_configs;
  int inference_timeout_ms = 30000;  // 0 or below: no time-out
  // What the predictions in flight may hold together (their inputs and working memory), in MiB;
  // below 1: half of the machine's physical memory.
  int working_memory_budget_mb = 0;
  // The write limit of both front ends: the window over which a client that the server has an
  // answer's bytes waiting for must take them at the floor rate, else its REST connection is cut
  // or its gRPC call cancelled; a client that keeps reading at the floor gets the whole answer
  // however long it takes. Below 1: the default (write_limit_ms()).
  static constexpr int kDefaultWriteLimitMs = 15000;
  int rest_write_timeout_ms = kDefaultWriteLimitMs;
  std::string log_level = "info";  // kept only; nothing acts on it
  std::string server_name = "zyvo-server";
  std::string server_version = "0.1.0";

  // The defaults overlaid with the values of the JSON object in the file at `path`. Never throws
  // for anything the file holds and never reports failure: a file that cannot be opened or parsed
  // costs one "[Config] " line on standard error and leaves the defaults; a value of the wrong type
  // costs one line, naming the key and the keys that keep their defaults, and ends the reading
  // there, keeping the keys read before it; a port key that
  // does not hold a port sets its fault field. A top-level value that is not an object leaves the
  // defaults silently.
  static ServerConfig from_file(const std::string& path);

  // The JSON keys in the order from_file reads them (the README's configuration table keeps it).
  static std::vector<std::string> keys();

  // working_memory_budget_mb in bytes, or half of the physical memory when it is below 1 (0 when
  // the system does not tell its memory).
  uint64_t working_memory_budget_bytes() const;

  // rest_write_timeout_ms, or kDefaultWriteLimitMs when it is below 1.
  int write_limit_ms() const;
};

}  // namespace zyvo_server
