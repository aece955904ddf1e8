/*
 * Checks how a request's id and requested output names are read from JSON text. The tables pair a
 * body with the exact fields expected, where empty fields stand for members that are absent, of
 * the wrong type, or part of a body refused as a whole. The last test ties this reader to the
 * decoder: OipCodec::parse_infer_request_json fills a second text, and reading that text must give
 * the same fields as reading the body itself. A body has to decode before its second text is read.
 */
#include "server/protocol/rest_request_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/protocol/oip_codec.h"

namespace zyvo_server {
namespace rest_request_fields_test {
namespace {

// Shared by both tables. The id and names are compared in full, so an empty id alone cannot tell a
// missing member from a refused one; the label says which is meant.
struct Case {
  std::string label;
  std::string body;
  std::string id;
  std::vector<std::string> names;
};

TEST(RestRequestFieldsTest, ReadsIdAndOutputNamesUntilTheFirstFault) {
  // The id is read first and the outputs second, whatever their order in the text, and a fault
  // keeps what was read before it. An id of 7 leaves the names empty though the outputs are well
  // formed, while a bad second name keeps "a" and drops "b".
  const std::vector<Case> cases = {
      {"nothing asked", R"({"inputs":[]})", "", {}},
      {"id and names in order, duplicates kept",
       R"({"id":"r1","outputs":[{"name":"b"},{"name":"a"},{"name":"b"}]})",
       "r1",
       {"b", "a", "b"}},
      {"escapes resolved",
       R"({"id":"a\"b\u00e9","outputs":[{"name":"\\n"}]})",
       "a\"b\xc3\xa9",
       {"\\n"}},
      {"id not a string stops before outputs", R"({"id":7,"outputs":[{"name":"a"}]})", "", {}},
      {"null id", R"({"id":null,"outputs":[{"name":"a"}]})", "", {}},
      {"outputs before id are still read after it",
       R"({"outputs":[{"name":"a"}],"id":"late"})",
       "late",
       {"a"}},
      {"a name that is not a string ends the list",
       R"({"outputs":[{"name":"a"},{"name":1},{"name":"b"}]})",
       "",
       {"a"}},
      {"a name that is an object ends the list",
       R"({"outputs":[{"name":"a"},{"name":{"deep":["x"]}},{"name":"b"}]})",
       "",
       {"a"}},
      {"elements that are not objects are skipped",
       R"({"outputs":["a",1,null,[{"name":"x"}],{"name":"b"}]})",
       "",
       {"b"}},
      {"objects without a name are skipped",
       R"({"outputs":[{"nom":"a"},{"name":"b","extra":[1,2]}]})",
       "",
       {"b"}},
      {"an object of outputs is read in key order",
       R"({"outputs":{"z":{"name":"first"},"a":{"name":"second"},"m":5}})",
       "",
       {"second", "first"}},
      {"outputs of another type give nothing", R"({"outputs":"a"})", "", {}},
      {"a body that is not one JSON value", R"({"id":"r1"} trailing)", "", {}},
      {"comments are not JSON", R"({"id":"r1" /* note */})", "", {}},
      {"not an object", R"(["id","r1"])", "", {}},
      {"truncated", R"({"id":"r1","outputs":[{"name":"a"})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RequestFields fields = read_request_fields(c.body);
    EXPECT_EQ(fields.id, c.id);
    EXPECT_EQ(fields.output_names, c.names);
  }
}

TEST(RestRequestFieldsTest, DeepNestingOutsideTheReadMembersIsHarmless) {
  // A reader that recursed once per bracket would need 200000 nested calls here. The same nesting
  // is put in three places: the value of inputs, a member beside a name, and an element of outputs
  // that is not an object.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const RequestFields fields =
      read_request_fields(R"({"inputs":)" + deep + R"(,"id":"r","outputs":[{"name":"a","x":)" +
                          deep + R"(},)" + deep + R"(,{"name":"b"}]})");
  EXPECT_EQ(fields.id, "r");
  EXPECT_EQ(fields.output_names, (std::vector<std::string>{"a", "b"}));
}

// The REST handler reads the fields from the texts the decoder hands over instead of the whole
// body; for every body that decodes, the answer must be what reading the whole body gives.
TEST(RestRequestFieldsTest, FieldsFromTheDecoderMatchTheWholeBody) {
  // A bare member without its enclosing braces, so that a case can place it before, between or
  // after the other members. The shape [1,2] calls for the two data values given, which lets the
  // body decode.
  const std::string inputs =
      R"("inputs":[{"name":"x","datatype":"FP32","shape":[1,2],"data":[1,2]}])";
  const std::vector<Case> cases = {
      {"no fields", "{" + inputs + "}", "", {}},
      {"fields before and after the inputs",
       R"({"id":"a",)" + inputs + R"(,"outputs":[{"name":"p"},{"name":"q"}]})",
       "a",
       {"p", "q"}},
      {"outputs an object: member values in key order",
       R"({)" + inputs + R"(,"outputs":{"z":{"name":"late"},"a":{"name":"early"}}})",
       "",
       {"early", "late"}},
      {"a name that is not a string ends the names",
       R"({)" + inputs + R"(,"outputs":[{"name":"p"},{"name":[1]},{"name":"q"}]})",
       "",
       {"p"}},
      {"outputs of strings, not objects", "{" + inputs + R"(,"outputs":["p"]})", "", {}},
      {"outputs a number", "{" + inputs + R"(,"outputs":5})", "", {}},
      {"escaped keys",
       R"({"\u0069d":"e",)" + inputs + R"(,"out\u0070uts":[{"n\u0061me":"p"}]})",
       "e",
       {"p"}},
      {"id with spaces around it", "{ \"id\" : \"s\" ,\n" + inputs + "}", "s", {}},
      {"a malformed member elsewhere spoils the body",
       R"({"id":"a",)" + inputs + R"(,"extra":[01],"outputs":[{"name":"p"}]})",
       "",
       {}},
      {"nested values in other members are fine",
       R"({"id":"a","parameters":{"k":[1,{"v":null}]},)" + inputs + "}",
       "a",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string texts;
    // Decoding is expected to succeed even for the body whose "extra" holds 01, which is not a
    // JSON number. There both readings come out empty, including the id that stands before the
    // malformed member.
    auto decoded = OipCodec::parse_infer_request_json(c.body, &texts);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    const RequestFields whole = read_request_fields(c.body);
    const RequestFields handed = read_request_fields(texts);
    EXPECT_EQ(handed.id, c.id);
    EXPECT_EQ(handed.output_names, c.names);
    EXPECT_EQ(whole.id, c.id);
    EXPECT_EQ(whole.output_names, c.names);
  }
  // Where JSON readers differ, keeping the first or the last of a repeated member, the decoder
  // refuses the body, so no reading of its fields is ever answered.
  const std::vector<std::pair<std::string, std::string>> repeated = {
      {R"({"id":"first",)" + inputs + R"(,"id":"second"})", "duplicate key 'id'"},
      {R"({"id":"first",)" + inputs + R"(,"id":3,"outputs":[{"name":"p"}]})", "duplicate key 'id'"},
      {R"({"outputs":[{"name":"p"}],)" + inputs + R"(,"outputs":[{"name":"q"}]})",
       "duplicate key 'outputs'"},
      {R"({"id":"a",)" + inputs + R"(,"inputs":{"k":tru}})", "duplicate key 'inputs'"},
  };
  // The last body has both a repeated key and the broken literal tru. The message expected names
  // the repeat, so a repeated key is reported ahead of the malformed value behind it.
  for (const auto& [body, message] : repeated) {
    SCOPED_TRACE(body);
    std::string texts;
    auto decoded = OipCodec::parse_infer_request_json(body, &texts);
    EXPECT_EQ(decoded.message(), message);
  }
}

}  // namespace
}  // namespace rest_request_fields_test
}  // namespace zyvo_server
