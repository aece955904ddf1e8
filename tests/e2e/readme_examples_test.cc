// The README's examples against a real server on the example models and the shipped
// configuration, so that what the README shows stays what a user gets: every curl line prints the
// answer shown under it, the gRPC client it builds prints what it shows on both classifiers, so
// does its streaming client, and its list of metrics is the list the server exposes. The commands
// run as written, through bash, with only the ports and the client's scratch directory replaced by
// the test's own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e_helpers.h"
#include "support/server_process.h"

namespace zyvo_e2e {
namespace readme_examples_test {
namespace {

namespace fs = std::filesystem;

// Where the README's gRPC client keeps its generated code and its script.
constexpr const char* kClientDir = "/tmp/zyvo-client";
constexpr const char* kClientScript = "infer.py";
constexpr const char* kStreamScript = "stream.py";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A fenced block of the README: its language ("sh", "json", ...), its text and the "## " section
// it stands in.
struct Block {
  std::string language;
  std::string text;
  std::string section;
};

std::vector<Block> readme_blocks() {
  std::istringstream lines(read_text(fs::path(ZYVO_SOURCE_DIR) / "README.md"));
  std::vector<Block> blocks;
  std::string section;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (inside) {
      if (line == "```") {
        inside = false;
      } else {
        blocks.back().text += line + "\n";
      }
    } else if (line.rfind("```", 0) == 0) {
      inside = true;
      blocks.push_back({line.substr(3), "", section});
    } else if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
    }
  }
  return blocks;
}

std::vector<Block> section_blocks(const std::string& section) {
  std::vector<Block> found;
  for (Block& block : readme_blocks()) {
    if (block.section == section) found.push_back(std::move(block));
  }
  return found;
}

// A client's section: its shell commands, its Python client and the output it shows, each the
// blocks of that language joined in order.
struct ClientBlocks {
  std::string commands;
  std::string client;
  std::string shown;
};

ClientBlocks client_blocks(const std::string& section) {
  ClientBlocks found;
  for (const Block& block : section_blocks(section)) {
    if (block.language == "sh") found.commands += block.text;
    if (block.language == "python") found.client += block.text;
    if (block.language == "text") found.shown += block.text;
  }
  return found;
}

// The whole text of one "## " section, its fenced blocks included.
std::string section_text(const std::string& section) {
  std::istringstream lines(read_text(fs::path(ZYVO_SOURCE_DIR) / "README.md"));
  std::string text;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) inside = line.substr(3) == section;
    if (inside) text += line + "\n";
  }
  return text;
}

// The example models as the build encodes them, at the paths the README's run command serves.
std::map<std::string, fs::path> example_models() {
  const fs::path dir = fs::path(ZYVO_BINARY_DIR) / "e2e" / "example_models";
  std::map<std::string, fs::path> models;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) models[fs::relative(entry.path(), dir).string()] = entry.path();
  }
  return models;
}

// The example server as `bash scripts/run.sh` starts it (configs/server.json, the example
// models), on the test's own ports.
std::unique_ptr<ServerProcess> start_example_server() {
  ServerOptions options;
  options.config_json = read_text(fs::path(ZYVO_SOURCE_DIR) / "configs" / "server.json");
  options.models = example_models();
  return ServerProcess::start(options);
}

// The README's commands with its ports and scratch directory replaced by the test's.
std::string localised(std::string text, const ServerProcess& server) {
  replace_all(text, "localhost:8080", "localhost:" + std::to_string(server.rest_port()));
  replace_all(text, "localhost:8081", "localhost:" + std::to_string(server.grpc_port()));
  replace_all(text, kClientDir, (server.dir() / "client").string());
  return text;
}

struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `script` with bash in the repository root, as a user of the README would.
ScriptRun run_script(const std::string& script, const fs::path& dir) {
  const fs::path file = dir / "readme_commands.sh";
  const fs::path err = dir / "readme_commands.err";
  std::ofstream(file) << script;
  const std::string command = "cd '" + std::string(ZYVO_SOURCE_DIR) + "' && bash '" +
                              file.string() + "' 2>'" + err.string() + "'";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = read_text(err);
  return run;
}

TEST(ReadmeExamplesTest, EveryCurlLinePrintsTheAnswerShownUnderIt) {
  auto server = start_example_server();
  ASSERT_TRUE(server);
  const std::vector<Block> blocks = readme_blocks();
  int examples = 0;
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    const Block& command = blocks[i];
    const Block& answer = blocks[i + 1];
    if (command.language != "sh" || command.text.rfind("curl ", 0) != 0) continue;
    if (answer.language != "json") continue;
    SCOPED_TRACE(command.text);
    ++examples;
    const ScriptRun run = run_script(localised(command.text, *server), server->dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(trimmed(run.out), trimmed(answer.text));
    // What the README shows of an integer output is JSON integers ("data":[0], never 0.0).
    const nlohmann::json shown = nlohmann::json::parse(answer.text);
    for (const nlohmann::json& output : shown["outputs"]) {
      const std::string datatype = output["datatype"];
      if (datatype.find("INT") == std::string::npos) continue;
      for (const nlohmann::json& value : output["data"]) {
        EXPECT_TRUE(value.is_number_integer()) << output["name"] << ": " << value.dump();
      }
    }
  }
  EXPECT_GT(examples, 0) << "README.md shows no curl example with its answer";
}

TEST(ReadmeExamplesTest, GrpcClientPrintsWhatTheReadmeShows) {
  auto server = start_example_server();
  ASSERT_TRUE(server);
  const auto [commands, client, shown] = client_blocks("gRPC");
  ASSERT_FALSE(commands.empty() || client.empty() || shown.empty())
      << "the gRPC section of README.md lacks its commands, client or output";
  // The two example models answer different datatypes (FP32 and FP64 probabilities): the client
  // runs on both, so that it reads each output by its own element size.
  for (const std::string model : {"iris", "breast_cancer"}) {
    EXPECT_NE(commands.find(std::string(kClientScript) + " " + model + "\n"), std::string::npos)
        << "the gRPC section does not run the client on " << model;
  }
  fs::create_directories(server->dir() / "client");
  std::ofstream(server->dir() / "client" / kClientScript) << localised(client, *server);
  const ScriptRun run = run_script(localised(commands, *server), server->dir());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(trimmed(run.out), trimmed(shown)) << run.err;
}

// The streaming section's client, on the code the gRPC section's commands generate: the answers it
// prints, the status that ends the stream and the request it finds failed are those shown.
TEST(ReadmeExamplesTest, StreamingClientPrintsWhatTheReadmeShows) {
  auto server = start_example_server();
  ASSERT_TRUE(server);
  std::string generate;
  for (const Block& block : section_blocks("gRPC")) {
    if (block.language == "sh" && block.text.find("protoc ") != std::string::npos) {
      generate += block.text;
    }
  }
  const auto [commands, client, shown] = client_blocks("Streaming over gRPC");
  ASSERT_FALSE(generate.empty() || commands.empty() || client.empty() || shown.empty())
      << "README.md lacks the code generation, or the streaming client, its command or output";
  EXPECT_NE(commands.find(kStreamScript), std::string::npos);
  fs::create_directories(server->dir() / "client");
  std::ofstream(server->dir() / "client" / kStreamScript) << localised(client, *server);
  const ScriptRun run = run_script(localised(generate + commands, *server), server->dir());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(trimmed(run.out), trimmed(shown)) << run.err;
}

TEST(ReadmeExamplesTest, MetricsSectionNamesTheFamiliesTheServerExposes) {
  auto server = start_example_server();
  ASSERT_TRUE(server);
  std::set<std::string> exposed;
  std::istringstream lines(metrics_text(server->rest_port()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) exposed.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  std::set<std::string> named;
  const std::string text = section_text("Metrics");
  for (size_t at = text.find("`zyvo_"); at != std::string::npos; at = text.find("`zyvo_", at + 1)) {
    named.insert(text.substr(at + 1, text.find('`', at + 1) - at - 1));
  }
  EXPECT_FALSE(exposed.empty());
  EXPECT_EQ(named, exposed);
}

}  // namespace
}  // namespace readme_examples_test
}  // namespace zyvo_e2e
