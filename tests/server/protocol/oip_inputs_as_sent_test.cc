// What the REST decoder reports of each input as the body declares it, for the checks against
// the model's declared inputs: names in body order (a repeated one kept), datatypes and shapes as
// written, whichever of its readings decodes the body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/protocol/oip_codec.h"

namespace oip_inputs_as_sent_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::InputSpec;
using zyvo_server::OipCodec;

TEST(OipInputsAsSent, NamesTypesAndShapesInBodyOrder) {
  const std::vector<InputSpec> want = {{"a", DataType::FLOAT32, {1, 2, 2}},
                                       {"s", DataType::BYTES, {1}},
                                       {"a", DataType::INT32, {-1, 1}}};
  const std::string a = R"({"name":"a","datatype":"FP32","shape":[1,2,2],"data":[1,2,3,4]})";
  const std::string s = R"({"name":"s","datatype":"BYTES","shape":[1],"data":["t"]})";
  const std::string again = R"({"name":"a","datatype":"INT32","shape":[-1,1],"data":[7]})";
  // "data" ahead of the shape: only the two-pass reading decodes it.
  const std::string again_data_first =
      R"({"data":[7],"name":"a","datatype":"INT32","shape":[-1,1]})";
  for (const std::string& last : {again, again_data_first}) {
    SCOPED_TRACE(last);
    const std::string body = R"({"inputs":[)" + a + "," + s + "," + last + "]}";
    std::vector<InputSpec> sent = {{"stale", DataType::BOOL, {}}};
    std::string fields;
    const auto decoded = OipCodec::parse_infer_request_json(body, body.size(), &fields, &sent);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded.value().size(), 2u);
    ASSERT_EQ(sent.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(sent[i].name, want[i].name);
      EXPECT_EQ(sent[i].dtype, want[i].dtype);
      EXPECT_EQ(sent[i].shape, want[i].shape);
    }
  }
}

}  // namespace
}  // namespace oip_inputs_as_sent_test
