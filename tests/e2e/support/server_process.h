// A zyvo_server process started by an end-to-end test: its own temporary directory (model
// directory, configuration file, captured standard output and error), free ports, and the means to
// signal it and collect its exit status. One test thread drives one ServerProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zyvo_e2e {

// A TCP port on 0.0.0.0 that was free a moment ago.
int free_port();

// The encoded fixture model tests/fixtures/<name>.pbtxt of this build tree.
std::filesystem::path fixture_model(const std::string& name);

struct ServerOptions {
  // Written to server.json in the server's directory and passed as the first argument; nullopt
  // passes no argument at all.
  std::optional<std::string> config_json = std::string("{}");
  // When not empty, the arguments passed instead of the configuration file's path.
  std::vector<std::string> arguments;
  // Files of the model directory: relative path -> source file to copy.
  std::map<std::string, std::filesystem::path> models;
  // Set in the server's environment; by default ZYVO_MODEL_DIR, ZYVO_REST_PORT and
  // ZYVO_GRPC_PORT point at the test's directory and free ports. A value of nullopt removes the
  // variable instead.
  std::map<std::string, std::optional<std::string>> env;
  // Working directory of the process; empty: the server's directory.
  std::filesystem::path working_dir;
  // Whether start() waits for the "[REST] Listening on port " line.
  bool wait_until_listening = true;
};

class ServerProcess {
 public:
  // Starts the server and, unless told otherwise, waits until it listens (retrying with other
  // ports when one turned out to be taken). Fails the calling test (and returns null) when the
  // server does not come up.
  static std::unique_ptr<ServerProcess> start(ServerOptions options);

  // Stops a process that still runs with SIGTERM and fails the test unless it ends with status 0
  // and without sanitizer reports; removes the directory.
  ~ServerProcess();

  int rest_port() const { return rest_port_; }
  int grpc_port() const { return grpc_port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path model_dir() const { return dir_ / "models"; }

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

  // Waits until standard output holds `text`; false when the time passes or the process ends.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);
  void send_signal(int signal) const;
  // The exit status once the process has ended by itself within `timeout`; -1 for a process
  // killed by a signal; nullopt when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  ServerProcess() = default;
  bool spawn(const ServerOptions& options);

  std::filesystem::path dir_;
  int rest_port_ = 0;
  int grpc_port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace zyvo_e2e
