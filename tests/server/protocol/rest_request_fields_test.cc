#include "server/protocol/rest_request_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyvo_server {
namespace {

struct Case {
  std::string label;
  std::string body;
  std::string id;
  std::vector<std::string> names;
};

TEST(RestRequestFieldsTest, ReadsIdAndOutputNamesUntilTheFirstFault) {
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
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const RequestFields fields =
      read_request_fields(R"({"inputs":)" + deep + R"(,"id":"r","outputs":[{"name":"a","x":)" +
                          deep + R"(},)" + deep + R"(,{"name":"b"}]})");
  EXPECT_EQ(fields.id, "r");
  EXPECT_EQ(fields.output_names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zyvo_server
