/*
 * Feeds small JSON texts to ServerConfig::from_file and checks both the settings that come back
 * and what is written to standard error. The fixture puts each text in a file of its own and
 * captures the output of one read. A table case starts from a default config, applies the changes
 * it expects and compares through expect_same, so a setting it does not mention has to keep its
 * default. ServerConfig::keys() gives the reading order, from which stopped_at builds the message
 * expected after a type fault, and the README table is held to the same order.
 */
#include "server/serving/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zyvo_server {
namespace config_test {
namespace {

namespace fs = std::filesystem;

// Ends in the newline, so a message compared against it is also checked to finish its line. The
// dash takes several bytes in UTF-8, which is why the checks below use kTail.size() and not a
// counted length.
const std::string kTail = " — using defaults\n";

// Compares field by field, so a setting added to ServerConfig needs a line here before the table
// tests can notice a wrong value in it. The port faults are compared too: a port that is merely
// left at its default differs from one that was refused. The ASSERT lines return from this
// function only; the calling test goes on with its next case.
void expect_same(const ServerConfig& want, const ServerConfig& got) {
  EXPECT_EQ(want.model_dir, got.model_dir);
  EXPECT_EQ(want.rest_port, got.rest_port);
  EXPECT_EQ(want.grpc_port, got.grpc_port);
  EXPECT_EQ(want.rest_port_fault, got.rest_port_fault);
  EXPECT_EQ(want.grpc_port_fault, got.grpc_port_fault);
  EXPECT_EQ(want.rest_threads, got.rest_threads);
  EXPECT_EQ(want.grpc_threads, got.grpc_threads);
  EXPECT_EQ(want.model_n_threads, got.model_n_threads);
  EXPECT_EQ(want.run_verification, got.run_verification);
  EXPECT_EQ(want.batching_enabled, got.batching_enabled);
  EXPECT_EQ(want.max_batch_size, got.max_batch_size);
  EXPECT_EQ(want.batch_timeout_ms, got.batch_timeout_ms);
  EXPECT_EQ(want.inference_timeout_ms, got.inference_timeout_ms);
  EXPECT_EQ(want.rest_write_timeout_ms, got.rest_write_timeout_ms);
  EXPECT_EQ(want.working_memory_budget_mb, got.working_memory_budget_mb);
  EXPECT_EQ(want.log_level, got.log_level);
  EXPECT_EQ(want.server_name, got.server_name);
  EXPECT_EQ(want.server_version, got.server_version);
  // Equal sizes, together with each wanted name being found, mean that the two maps hold the same
  // names; without the size check an extra entry in got would pass unseen.
  ASSERT_EQ(want.model_configs.size(), got.model_configs.size());
  for (const auto& [name, entry] : want.model_configs) {
    const auto it = got.model_configs.find(name);
    // Has to stop here on a missing name, because the next lines dereference the iterator.
    ASSERT_NE(it, got.model_configs.end()) << "missing model_configs entry '" << name << "'";
    EXPECT_EQ(entry.max_batch_size, it->second.max_batch_size) << name;
    EXPECT_EQ(entry.batch_timeout_ms, it->second.batch_timeout_ms) << name;
  }
}

// Gives each test an empty directory and the two helpers that write and read config files in it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep apart tests that run at the same time in
    // separate processes.
    dir_ = fs::path(::testing::TempDir()) /
           ("config_test_" + std::to_string(getpid()) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run with the same process id and test name may have left if it ended
    // before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Numbers the files config0.json, config1.json and so on, so a case in a loop never reads the
  // text of the case before it.
  std::string write(const std::string& text) {
    const fs::path path = dir_ / ("config" + std::to_string(count_++) + ".json");
    // Binary mode keeps the newlines as given. The stream is a temporary that closes at the end of
    // this statement, so the text is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Reads `text` as a configuration file and returns what went to standard error.
  std::string read(const std::string& text, ServerConfig& out) {
    // Written before the capture starts, so only the output of from_file is caught. GoogleTest
    // allows one stderr capture at a time, so each start must be paired with a GetCapturedStderr.
    const std::string path = write(text);
    ::testing::internal::CaptureStderr();
    // Assigns a whole new config, so nothing the caller had set in out survives the read.
    out = ServerConfig::from_file(path);
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  // Starts at 0 in each test, as GoogleTest builds a new fixture object for each one.
  int count_ = 0;
};

TEST(ServerConfigDefaults, TheWorkingMemoryBudgetIsHalfTheMachineUnlessGiven) {
  ServerConfig c;
  // Both factors are widened before the multiplication, so the product is formed in 64 bits
  // whatever the width of long.
  const uint64_t machine = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                           static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(c.working_memory_budget_bytes(), machine / 2);
  c.working_memory_budget_mb = 1536;
  // The result follows the field at the time of the call: after the assignment it is 1536 *
  // 1048576 = 1610612736 bytes, and the machine's memory no longer matters.
  EXPECT_EQ(c.working_memory_budget_bytes(), uint64_t{1536} << 20);
}

TEST(ServerConfigDefaults, EveryFieldHasItsDefault) {
  const ServerConfig c;
  EXPECT_EQ(c.model_dir, "/models");
  EXPECT_EQ(c.rest_port, 8080);
  EXPECT_EQ(c.grpc_port, 8081);
  EXPECT_EQ(c.rest_threads, 0);
  EXPECT_EQ(c.grpc_threads, 0);
  EXPECT_EQ(c.model_n_threads, 1);
  EXPECT_TRUE(c.run_verification);
  EXPECT_FALSE(c.batching_enabled);
  EXPECT_EQ(c.max_batch_size, 32);
  EXPECT_EQ(c.batch_timeout_ms, 5);
  EXPECT_TRUE(c.model_configs.empty());
  EXPECT_EQ(c.inference_timeout_ms, 30000);
  EXPECT_EQ(c.rest_write_timeout_ms, 15000);
  // Zero stands for "not given" here; working_memory_budget_bytes() then answers with half the
  // machine's memory, as the test above shows.
  EXPECT_EQ(c.working_memory_budget_mb, 0);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.server_name, "zyvo-server");
  EXPECT_EQ(c.server_version, "0.1.0");
  const ModelBatchConfig m;
  // A model entry that gives only one of its two keys keeps -1 in the other, which the
  // model_configs cases below rely on.
  EXPECT_EQ(m.max_batch_size, -1);
  EXPECT_EQ(m.batch_timeout_ms, -1);
}

// One row of a table test: the file's text, the changes it makes to a default config and the
// message it causes.
struct Case {
  const char* name;
  std::string text;
  std::function<void(ServerConfig&)> expect;  // applied to the defaults
  std::string error = {};                     // the whole stderr text; empty: nothing written
};

// Values that are read without complaint.
TEST_F(ConfigFileTest, ValuesAreReadByType) {
  // No case here sets error. Even a refused port writes nothing to standard error while the file
  // is read; it shows only in the fault field.
  const Case cases[] = {
      {"every key",
       R"({"model_dir": "/data/m", "rest_port": 1, "grpc_port": 2, "rest_threads": 3,
           "grpc_threads": 4, "model_n_threads": 5, "run_verification": false,
           "batching_enabled": true, "max_batch_size": 6, "batch_timeout_ms": 7,
           "inference_timeout_ms": 8, "log_level": "debug", "server_name": "n",
           "server_version": "9.9", "model_configs": {"m": {"max_batch_size": 10,
           "batch_timeout_ms": 11}}, "working_memory_budget_mb": 12,
           "rest_write_timeout_ms": 13})",
       [](ServerConfig& c) {
         // Each value differs from its default, and no number is used twice, so a key that is
         // skipped or stored in the wrong field makes the comparison fail.
         c.model_dir = "/data/m";
         c.rest_port = 1;
         c.grpc_port = 2;
         c.rest_threads = 3;
         c.grpc_threads = 4;
         c.model_n_threads = 5;
         c.run_verification = false;
         c.batching_enabled = true;
         c.max_batch_size = 6;
         c.batch_timeout_ms = 7;
         c.inference_timeout_ms = 8;
         c.working_memory_budget_mb = 12;
         c.rest_write_timeout_ms = 13;
         c.log_level = "debug";
         c.server_name = "n";
         c.server_version = "9.9";
         c.model_configs["m"] = {10, 11};
       }},
      {"empty object", "{}", [](ServerConfig&) {}},
      {"array top level", "[1, 2]", [](ServerConfig&) {}},
      {"number top level", "42", [](ServerConfig&) {}},
      {"string top level", R"("rest_port")", [](ServerConfig&) {}},
      {"text after the value", R"({"rest_port": 9000} trailing text)",
       [](ServerConfig& c) { c.rest_port = 9000; }},
      {"second value ignored", R"({"rest_port": 1} {"grpc_port": 2})",
       [](ServerConfig& c) { c.rest_port = 1; }},
      {"fraction truncated, boolean as int", R"({"rest_threads": 8080.9, "grpc_threads": true})",
       [](ServerConfig& c) {
         c.rest_threads = 8080;
         c.grpc_threads = 1;
       }},
      {"exponent, negative fraction, false",
       R"({"rest_port": 1e3, "grpc_threads": -7.9, "rest_threads": false})",
       [](ServerConfig& c) {
         c.rest_port = 1000;
         // Conversion cuts toward zero, so -7.9 gives -7 and not -8.
         c.grpc_threads = -7;
         c.rest_threads = 0;
       }},
      {"integers keep their low 32 bits",
       R"({"rest_threads": 4294967297, "grpc_threads": -4294967297, "max_batch_size": 18446744073709551615,
           "batch_timeout_ms": 2147483648})",
       [](ServerConfig& c) {
         // 4294967297 is 2^32 + 1, so the low 32 bits are 1; its negative gives -1 in the same
         // way. 18446744073709551615 is 2^64 - 1, all bits set, which reads as -1, and 2147483648
         // is 2^31, which wraps to the lowest int.
         c.rest_threads = 1;
         c.grpc_threads = -1;
         c.max_batch_size = -1;
         c.batch_timeout_ms = -2147483648;
       }},
      {"floats at the edges of the int range",
       R"({"rest_threads": 2147483647.9, "grpc_threads": -2147483648.9})",
       [](ServerConfig& c) {
         // The fraction is dropped before the range matters: 2147483647.9 becomes 2147483647 and
         // still fits, while 2147483648.0 is refused in the type error test below.
         c.rest_threads = 2147483647;
         c.grpc_threads = -2147483648;
       }},
      {"no range checks but on ports",
       R"({"rest_threads": 70000, "max_batch_size": -3, "inference_timeout_ms": 0})",
       [](ServerConfig& c) {
         c.rest_threads = 70000;
         c.max_batch_size = -3;
         c.inference_timeout_ms = 0;
       }},
      {"duplicate key keeps the last", R"({"rest_port": 1, "rest_port": 2})",
       [](ServerConfig& c) { c.rest_port = 2; }},
      {"keys are case-sensitive, unknown keys ignored",
       R"({"REST_PORT": 1, "Model_Dir": "/x", "extra": [1, 2, 3]})", [](ServerConfig&) {}},
      {"empty strings are strings", R"({"model_dir": "", "server_name": ""})",
       [](ServerConfig& c) {
         c.model_dir = "";
         c.server_name = "";
       }},
      {"model_configs object entries",
       R"({"model_configs": {"a": {"max_batch_size": 8}, "b": 3, "c": {"batch_timeout_ms": 0, "x": "y"}}})",
       [](ServerConfig& c) {
         c.model_configs["a"] = {8, -1};
         // The number 3 has no keys to read, yet the name still gets an entry, with both values at
         // -1.
         c.model_configs["b"] = {-1, -1};
         c.model_configs["c"] = {-1, 0};
       }},
      {"model_configs array entries", R"({"model_configs": [{"batch_timeout_ms": 2}, null]})",
       [](ServerConfig& c) {
         // Array elements are named by their index written as text, and a null element still makes
         // an entry.
         c.model_configs["0"] = {-1, 2};
         c.model_configs["1"] = {-1, -1};
       }},
      {"model_configs string", R"({"model_configs": "x"})",
       [](ServerConfig& c) {
         // A lone string, number or boolean counts as one entry with both values at -1, whereas a
         // null in place of model_configs makes no entry.
         c.model_configs[""] = {-1, -1};
       }},
      {"model_configs number", R"({"model_configs": 5})",
       [](ServerConfig& c) {
         c.model_configs[""] = {-1, -1};
       }},
      {"model_configs boolean", R"({"model_configs": true})",
       [](ServerConfig& c) {
         c.model_configs[""] = {-1, -1};
       }},
      {"model_configs null", R"({"model_configs": null})", [](ServerConfig&) {}},
      // A port is a whole number from 0 to 65535; anything else is kept, as written, as the
      // port's fault (which stops the start), leaves the port as it was and does not stop the
      // reading.
      {"the extremes", R"({"rest_port": 0, "grpc_port": 65535})",
       [](ServerConfig& c) {
         c.rest_port = 0;
         c.grpc_port = 65535;
       }},
      {"whole floats", R"({"rest_port": 8e3, "grpc_port": 9001.0})",
       [](ServerConfig& c) {
         // Both are floats to the JSON parser; what counts for a port is that the value is whole,
         // so 8e3 is taken as 8000.
         c.rest_port = 8000;
         c.grpc_port = 9001;
       }},
      {"above 65535, the reading goes on", R"({"rest_port": 93616, "server_name": "n"})",
       [](ServerConfig& c) {
         // rest_port stays at 8080 and only the fault is set. The next case, 4294975376, is 2^32 +
         // 8080: a check made after narrowing to 32 bits would see a valid 8080, so the range must
         // be tested on the full value.
         c.rest_port_fault = "rest_port 93616";
         c.server_name = "n";
       }},
      {"whose low bits are a port", R"({"rest_port": 4294975376})",
       [](ServerConfig& c) { c.rest_port_fault = "rest_port 4294975376"; }},
      {"negative", R"({"grpc_port": -1})",
       [](ServerConfig& c) { c.grpc_port_fault = "grpc_port -1"; }},
      {"a fraction", R"({"rest_port": 8080.5})",
       [](ServerConfig& c) { c.rest_port_fault = "rest_port 8080.5"; }},
      {"other types", R"({"rest_port": "9000", "grpc_port": true})",
       [](ServerConfig& c) {
         // The fault holds the value as JSON, so a string keeps its quotes. Ports are stricter
         // than the other ints here: true is a fault for grpc_port but becomes 1 for grpc_threads.
         c.rest_port_fault = "rest_port \"9000\"";
         c.grpc_port_fault = "grpc_port true";
       }},
      {"null", R"({"grpc_port": null})",
       [](ServerConfig& c) { c.grpc_port_fault = "grpc_port null"; }},
      {"the last of two keys counts", R"({"rest_port": 93616, "rest_port": 9000})",
       [](ServerConfig& c) { c.rest_port = 9000; }},
      {"model_configs values converted like ints",
       R"({"model_configs": {"m": {"max_batch_size": 4.7, "batch_timeout_ms": true}}})",
       [](ServerConfig& c) {
         // The same rules as for top-level ints: 4.7 is cut to 4 and true becomes 1.
         c.model_configs["m"] = {4, 1};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig want;
    c.expect(want);
    ServerConfig got;
    EXPECT_EQ(read(c.text, got), "");
    expect_same(want, got);
  }
}

// What a fault at `key` leaves at its default: the text after the fault's own message.
std::string stopped_at(const std::string& key) {
  // Taking the order from keys() spares the cases from listing the later keys by hand. For
  // "server_name" the result names server_version and model_configs in the brackets.
  const std::vector<std::string> keys = ServerConfig::keys();
  const auto at = std::find(keys.begin(), keys.end(), key);
  EXPECT_NE(at, keys.end()) << key;
  std::string later;
  // Puts the separator before each name but the first; for the last key in the order the list
  // stays empty.
  for (auto it = at + 1; it < keys.end(); ++it) later += (later.empty() ? "" : ", ") + *it;
  return "; \"" + key + "\" and the keys read after it keep their defaults (" + later + ")" + kTail;
}

// A value of the wrong type ends the reading at that key: keys earlier in the fixed reading order
// keep the file's values, the faulty key and every later one keep their defaults, and the one line
// names the key and the keys it left at their defaults.
TEST_F(ConfigFileTest, TypeErrorStopsReadingAtThatKey) {
  // These prefixes stop just before the name of the type found, which each case adds: "string",
  // "null", "array", "object" or "number".
  const std::string number =
      "[Config] Parse error: [json.exception.type_error.302] type must be number, but is ";
  const std::string boolean =
      "[Config] Parse error: [json.exception.type_error.302] type must be boolean, but is ";
  const std::string string =
      "[Config] Parse error: [json.exception.type_error.302] type must be string, but is ";
  // Only floats reach this message. 2147483648 written as an integer wraps silently, but
  // 2147483648.0 is refused. An integer literal beyond 64 bits is parsed as a float, so
  // 100000000000000000000 is refused too and printed as 1e+20.
  const std::string range = "[Config] Parse error: value of ";
  // Two cases spell out their later keys instead of calling stopped_at. They pin the end of the
  // reading order itself, since stopped_at would follow keys() through a change of order without
  // failing.
  const Case cases[] = {
      // The budget is read before the write limit, as the README lists them.
      {"a bad write limit keeps the budget",
       R"({"working_memory_budget_mb": 16, "rest_write_timeout_ms": "x"})",
       [](ServerConfig& c) { c.working_memory_budget_mb = 16; },
       number +
           "string; \"rest_write_timeout_ms\" and the keys read after it keep their defaults "
           "(log_level, server_name, server_version, model_configs)" +
           kTail},
      {"string for an int", R"({"model_dir": "/data", "rest_threads": "9", "grpc_threads": 9})",
       [](ServerConfig& c) { c.model_dir = "/data"; },
       number + "string" + stopped_at("rest_threads")},
      {"null for an int", R"({"rest_threads": null})", [](ServerConfig&) {},
       number + "null" + stopped_at("rest_threads")},
      {"array for an int", R"({"grpc_threads": [1]})", [](ServerConfig&) {},
       number + "array" + stopped_at("grpc_threads")},
      {"object for an int", R"({"rest_port": 5, "batch_timeout_ms": {}})",
       [](ServerConfig& c) { c.rest_port = 5; },
       number + "object" + stopped_at("batch_timeout_ms")},
      {"number 0 for a bool", R"({"run_verification": 0})", [](ServerConfig&) {},
       boolean + "number" + stopped_at("run_verification")},
      {"string for a bool", R"({"batching_enabled": "true", "log_level": "x"})",
       [](ServerConfig&) {}, boolean + "string" + stopped_at("batching_enabled")},
      {"null for a string", R"({"server_name": null})", [](ServerConfig&) {},
       string + "null" + stopped_at("server_name")},
      {"number for a string", R"({"model_dir": 1, "rest_port": 2})", [](ServerConfig&) {},
       string + "number" + stopped_at("model_dir")},
      {"the last key before model_configs", R"({"server_version": 2, "model_configs": {"a": {}}})",
       [](ServerConfig&) {},
       string +
           "number; \"server_version\" and the keys read after it keep their defaults "
           "(model_configs)" +
           kTail},
      // server_name comes after rest_port in the reading order, whatever the file's order.
      {"reading order, not file order",
       R"({"server_name": "s", "rest_threads": "bad", "model_dir": "/d"})",
       [](ServerConfig& c) { c.model_dir = "/d"; }, number + "string" + stopped_at("rest_threads")},
      {"bad model_configs entry keeps earlier entries and keys",
       R"({"model_configs": {"a": {"max_batch_size": 4}, "b": {"max_batch_size": 2, "batch_timeout_ms": "x"},
           "c": {}}, "server_version": "2"})",
       [](ServerConfig& c) {
         // Kept although it stands after model_configs in the file, because model_configs is read
         // last.
         c.server_version = "2";
         // Entry "b" is dropped whole, its valid max_batch_size of 2 included, and "c" is not
         // reached; only entries finished before the fault remain.
         c.model_configs["a"] = {4, -1};
       },
       number + "string; \"model_configs\" keeps the entries before \"b\"" + kTail},
      {"float above the int range",
       R"({"model_dir": "/d", "rest_threads": 1e30, "grpc_threads": 1})",
       [](ServerConfig& c) { c.model_dir = "/d"; },
       range + "\"rest_threads\" is outside the range of a 32-bit integer: 1e+30" +
           stopped_at("rest_threads")},
      {"float just above the int range", R"({"max_batch_size": 2147483648.0})",
       [](ServerConfig&) {},
       range + "\"max_batch_size\" is outside the range of a 32-bit integer: 2147483648.0" +
           stopped_at("max_batch_size")},
      {"float below the int range", R"({"inference_timeout_ms": -2147483649.0})",
       [](ServerConfig&) {},
       range + "\"inference_timeout_ms\" is outside the range of a 32-bit integer: -2147483649.0" +
           stopped_at("inference_timeout_ms")},
      {"integer literal too large for 64 bits is a float",
       R"({"rest_threads": 100000000000000000000})", [](ServerConfig&) {},
       range + "\"rest_threads\" is outside the range of a 32-bit integer: 1e+20" +
           stopped_at("rest_threads")},
      {"float out of range inside model_configs",
       R"({"model_configs": {"a": {"batch_timeout_ms": -1e300}}})", [](ServerConfig&) {},
       range +
           "\"model_configs.a.batch_timeout_ms\" is outside the range of a 32-bit integer: "
           "-1e+300; \"model_configs\" keeps the entries before \"a\"" +
           kTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig want;
    c.expect(want);
    ServerConfig got;
    // The whole captured text is compared, so a second message or a missing newline fails the case
    // as well.
    EXPECT_EQ(read(c.text, got), c.error);
    expect_same(want, got);
  }
}

// The README's configuration table lists the keys in the order they are read, which decides what
// a fault leaves at its default.
TEST(ServerConfigKeys, TheReadmeTableListsTheKeysInReadingOrder) {
  std::ifstream readme(std::string(ZYVO_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.is_open());
  std::string line;
  // The heading must match exactly. If it is renamed, this loop runs to the end of the file, no
  // key is collected and the final comparison fails.
  while (std::getline(readme, line) && line != "## Configuration") {
  }
  std::vector<std::string> listed;
  bool in_table = false;
  while (std::getline(readme, line)) {
    // rfind with position 0 tests for a prefix. Lines before the first row that opens with a
    // backquoted key are passed over, a table header without backquotes among them.
    if (line.rfind("| `", 0) != 0) {
      // The first line that is not such a row ends the table, so later tables in the README add
      // nothing to the list.
      if (in_table) break;
      continue;
    }
    in_table = true;
    // Every key of the first column ("`server_name`, `server_version`" is two).
    const std::string first = line.substr(2, line.find(" |", 2) - 2);
    // Takes the backquotes in pairs. For "`server_name`, `server_version`" the first pair is at 0
    // and 12, and the next search starts at 13 and finds the opening one at 15.
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at + 1)) {
      const size_t end = first.find('`', at + 1);
      listed.push_back(first.substr(at + 1, end - at - 1));
      // Moves to the closing backquote; otherwise the search would take it for an opening one and
      // list the ", " between two names as a key.
      at = end;
    }
  }
  // Vector equality checks order as well as content, so a row moved in the README or a key missing
  // from it fails here.
  EXPECT_EQ(listed, ServerConfig::keys());
}

// Text that is not JSON leaves every default; the line carries the JSON library's parse error.
TEST_F(ConfigFileTest, MalformedFileKeepsDefaults) {
  // The position and the detail after it differ from text to text, so only the start and the end
  // of the message are compared.
  const std::string prefix =
      "[Config] Parse error: [json.exception.parse_error.101] parse error at line ";
  // Covers a file with nothing to parse, broken or unclosed objects, both comment styles, which
  // are rejected, and text in another format.
  const char* texts[] = {"",
                         "   \n",
                         "{\"rest_port\": }",
                         "{\"rest_port\": 1,",
                         "// comment\n{}",
                         "{\"rest_port\": 1 /* c */}",
                         "rest_port = 1"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ServerConfig got;
    const std::string error = read(text, got);
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // Must stop here on a short message, because the unsigned subtraction in the next line would
    // wrap around.
    ASSERT_GE(error.size(), kTail.size());
    EXPECT_EQ(error.substr(error.size() - kTail.size()), kTail);
    // The first newline being the last character means there is exactly one line.
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "more than one line";
    // Holds even for the text that breaks off after "rest_port": 1, so a value that was complete
    // before the error is not applied.
    expect_same(ServerConfig(), got);
  }
}

TEST_F(ConfigFileTest, MissingFileKeepsDefaults) {
  // The first path lies in the fixture's directory, which exists, so only the file is absent; the
  // second is resolved against the working directory.
  const std::string paths[] = {(dir_ / "absent.json").string(), "relative/absent.json", ""};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    const ServerConfig got = ServerConfig::from_file(path);
    // The path appears in the message just as it was passed in, without being made absolute.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Config] " + path + " not found" + kTail);
    expect_same(ServerConfig(), got);
  }
}

}  // namespace
}  // namespace config_test
}  // namespace zyvo_server
