/*
 * Compares the JSON text that three body builders return with exact strings, so a change in key
 * order, spacing or escaping fails here even if the JSON means the same. Expected objects have
 * their keys in alphabetical order, while arrays stay in the order given. The builders differ on
 * bytes that are not UTF-8: the error body carries them through, the two metadata bodies throw.
 */
#include "server/transport/rest_bodies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/serving/config.h"

namespace zyvo_server {
namespace rest_bodies_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::InputSpec;
using zyvo::rt::OutputSpec;

TEST(RestBodiesTest, ErrorBodyEscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string message;
    std::string body;
  };
  // The control character case passes its length, 11 (3 + 1 + 3 + 1 + 2 + 1), because a string
  // built from the bare literal would end at the zero byte after "nul".
  const std::vector<Case> cases = {
      {"model 'm' not found", R"({"error":"model 'm' not found"})"},
      {"", R"({"error":""})"},
      {"a\"b\\c", R"({"error":"a\"b\\c"})"},
      {"line\nfeed\ttab\rret\bbs\ffeed", R"({"error":"line\nfeed\ttab\rret\bbs\ffeed"})"},
      {std::string("nul\0soh\x01us\x1f", 11), R"({"error":"nul\u0000soh\u0001us\u001f"})"},
      {"caf\xc3\xa9 /", "{\"error\":\"caf\xc3\xa9 /\"}"},
      // Bytes that are not UTF-8 pass unchanged rather than failing the answer.
      {"bad \xff\xfe", "{\"error\":\"bad \xff\xfe\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_body(c.message), c.body);
  }
  // Whatever the message (when it is UTF-8), the body reads back to it.
  std::string every_ascii;
  // Stops at 127 because a lone byte from 128 up is not UTF-8 and the parser would reject the
  // body.
  for (int ch = 0; ch < 128; ++ch) every_ascii += static_cast<char>(ch);
  EXPECT_EQ(nlohmann::json::parse(error_body(every_ascii))["error"], every_ascii);
}

TEST(RestBodiesTest, ServerMetadataFromTheConfiguration) {
  ServerConfig config;
  EXPECT_EQ(server_metadata_body(config),
            R"({"extensions":["model-repository"],"name":"zyvo-server","version":"0.1.0"})");
  config.server_name = "edge \"7\"";
  config.server_version = "2";
  EXPECT_EQ(server_metadata_body(config),
            R"({"extensions":["model-repository"],"name":"edge \"7\"","version":"2"})");
  // The byte 0xff never occurs in UTF-8, so the JSON library's strict dump throws.
  config.server_name = "\xff";
  EXPECT_THROW(server_metadata_body(config), nlohmann::json::type_error);
}

TEST(RestBodiesTest, ModelMetadataListsTensorsInDeclarationOrder) {
  const std::vector<InputSpec> inputs = {{"x", DataType::FLOAT32, {-1, 4}}};
  const std::vector<OutputSpec> outputs = {{"y", DataType::INT64, {-1, 1}, 0}};
  EXPECT_EQ(model_metadata_body("m", {"1"}, inputs, outputs),
            R"({"inputs":[{"datatype":"FP32","name":"x","shape":[-1,4]}],"name":"m",)"
            R"("outputs":[{"datatype":"INT64","name":"y","shape":[-1,1]}],"platform":"zyvo",)"
            R"("versions":["1"]})");

  // The names z, a, s are out of alphabetical order, so sorting the tensors would show. An empty
  // shape gives [], and two different types both give BYTES.
  const std::vector<OutputSpec> odd = {{"z", DataType::UNSPECIFIED, {}, 0},
                                       {"a", DataType::TIMESTAMP, {3}, 0},
                                       {"s", DataType::STRING, {-1, -1, 2}, 0}};
  // Versions are strings: a numeric sort would put "2" before "10".
  EXPECT_EQ(model_metadata_body("m", {"1", "10", "2"}, {}, odd),
            R"({"inputs":[],"name":"m","outputs":[{"datatype":"BYTES","name":"z","shape":[]},)"
            R"({"datatype":"BYTES","name":"a","shape":[3]},)"
            R"({"datatype":"STRING","name":"s","shape":[-1,-1,2]}],"platform":"zyvo",)"
            R"("versions":["1","10","2"]})");
  EXPECT_THROW(model_metadata_body("m\xff", {"1"}, inputs, outputs), nlohmann::json::type_error);
}

}  // namespace
}  // namespace rest_bodies_test
}  // namespace zyvo_server
