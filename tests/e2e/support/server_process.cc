/*
 * Runs the server binary as a child process and watches it through its output files and exit
 * status. start() makes a ServerProcess, whose spawn() prepares the directory, ports, arguments
 * and environment, and then polls standard output for the listening line. Waiting is polling
 * throughout: wait_for_out() and wait_exit() both call running(), which also collects the exit
 * status. The destructor stops a live process, checks its status and standard error, and only then
 * removes the directory that holds the output.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zyvo_e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Reads the file afresh on each call, so a caller sees what the process has written up to now. A
// file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const fs::path kServerBinary = fs::path(ZYVO_BINARY_DIR) / "server" / "zyvo_server";
// Sanitizer builds start far more slowly than release builds.
constexpr milliseconds kStartTimeout{30000};
// A stop waits up to 5 s for open gRPC calls, and for predictions still running.
constexpr milliseconds kStopTimeout{30000};

}  // namespace

// Binds to port 0, which makes the kernel choose a port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the port itself.
// Returns 0 when any step fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

fs::path fixture_model(const std::string& name) {
  return fs::path(ZYVO_FIXTURE_DIR) / (name + ".zyvo");
}

std::unique_ptr<ServerProcess> ServerProcess::start(ServerOptions options) {
  // Each attempt has its own object, hence a new directory and newly chosen ports; the failed one
  // is destroyed before the next begins.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<ServerProcess> server(new ServerProcess());
    if (!server->spawn(options)) {
      ADD_FAILURE() << "cannot start " << kServerBinary;
      return nullptr;
    }
    if (!options.wait_until_listening) return server;
    if (server->wait_for_out("[REST] Listening on port ", kStartTimeout)) return server;
    // Read while the object lives, since its destructor deletes the file.
    const std::string err = server->err();
    // Another process took one of the ports between free_port() and the bind: try others.
    const bool port_taken = err.find("Cannot listen") != std::string::npos ||
                            err.find("Cannot start the server on port") != std::string::npos;
    // Ports named by the test stay the same on every attempt, so only ports chosen here are worth
    // another try.
    if (!port_taken || options.env.count("ZYVO_REST_PORT") || options.env.count("ZYVO_GRPC_PORT")) {
      ADD_FAILURE() << "server did not start; stdout:\n" << server->out() << "\nstderr:\n" << err;
      return nullptr;
    }
  }
  ADD_FAILURE() << "server did not find free ports";
  return nullptr;
}

bool ServerProcess::spawn(const ServerOptions& options) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/zyvo-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  dir_ = pattern;
  fs::create_directories(model_dir());
  for (const auto& [relative, source] : options.models) {
    const fs::path target = model_dir() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }
  rest_port_ = free_port();
  grpc_port_ = free_port();

  std::vector<std::string> args = {kServerBinary.string()};
  // Explicit arguments win over config_json, and server.json is then not written.
  if (!options.arguments.empty()) {
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  } else if (options.config_json) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // process starts.
    std::ofstream(dir_ / "server.json") << *options.config_json;
    args.push_back((dir_ / "server.json").string());
  }

  std::map<std::string, std::optional<std::string>> env = {
      {"ZYVO_MODEL_DIR", model_dir().string()},
      {"ZYVO_REST_PORT", std::to_string(rest_port_)},
      {"ZYVO_GRPC_PORT", std::to_string(grpc_port_)},
  };
  // The test's entries replace the defaults, and the port members then follow, so that rest_port()
  // and grpc_port() report what the server was told. A removed variable leaves the chosen port in
  // place.
  for (const auto& [name, value] : options.env) env[name] = value;
  if (env["ZYVO_REST_PORT"]) rest_port_ = std::atoi(env["ZYVO_REST_PORT"]->c_str());
  if (env["ZYVO_GRPC_PORT"]) grpc_port_ = std::atoi(env["ZYVO_GRPC_PORT"]->c_str());

  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Inherited variables pass through unless `env` names them. Names mapped to nullopt are
    // dropped here and not added again below, which is how a variable gets removed.
    if (env.count(text.substr(0, text.find('='))) == 0) env_entries.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) env_entries.push_back(name + "=" + *value);
  }
  std::vector<char*> argv;
  // These pointers refer into the strings of `args` and `env_entries`, so neither vector may
  // change until posix_spawn has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string out_path = (dir_ / "stdout.txt").string();
  const std::string err_path = (dir_ / "stderr.txt").string();
  const std::string cwd = (options.working_dir.empty() ? dir_ : options.working_dir).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // posix_spawn reports failure through its return value, not errno.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

ServerProcess::~ServerProcess() {
  // Every test ends with an orderly stop, which must succeed: exit status 0, and no report from
  // a sanitizer (leaks included) on standard error.
  if (running()) {
    send_signal(SIGTERM);
    const std::optional<int> status = wait_exit(kStopTimeout);
    if (!status) {
      ADD_FAILURE() << "server did not stop after SIGTERM";
      ::kill(pid_, SIGKILL);
      // Reaps the killed process, so that no zombie stays behind.
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    } else {
      EXPECT_EQ(*status, 0) << "stderr:\n" << err();
    }
  }
  // Also covers a process that ended before the destructor ran.
  if (pid_ > 0) {
    const std::string text = err();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(text.find(report), std::string::npos) << "stderr:\n" << text;
    }
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor. The path
  // is empty when mkdtemp failed.
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string ServerProcess::out() const { return read_file(dir_ / "stdout.txt"); }
std::string ServerProcess::err() const { return read_file(dir_ / "stderr.txt"); }

bool ServerProcess::wait_for_out(const std::string& text, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Looks once more after the end: the text may have been written between the read above and the
    // exit.
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void ServerProcess::send_signal(int signal) const { ::kill(pid_, signal); }

bool ServerProcess::running() {
  // A collected process must not be waited for again, as its pid is no longer a child of this one;
  // the stored status answers from then on.
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

std::optional<int> ServerProcess::wait_exit(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The last running() call has stored the status.
  return exit_status_;
}

}  // namespace zyvo_e2e
