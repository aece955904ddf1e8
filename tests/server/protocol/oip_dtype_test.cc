/*
 * Checks the mapping between the protocol's datatype names and the runtime's types, first on the
 * pairs that must convert both ways, then on values outside that table. The two directions fall
 * back differently: an unknown name gives UNSPECIFIED, while a type without a name gives BYTES, so
 * such a type does not survive a round trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/oip_codec.h"

namespace oip_dtype_test {
namespace {

using zyvo::rt::DataType;
using zyvo_server::OipCodec;

TEST(OipDtypeNames, EveryNameMapsBothWays) {
  struct Pair {
    std::string_view name;
    DataType dtype;
  };
  const std::vector<Pair> pairs = {
      {"BOOL", DataType::BOOL},     {"INT8", DataType::INT8},     {"INT16", DataType::INT16},
      {"INT32", DataType::INT32},   {"INT64", DataType::INT64},   {"UINT8", DataType::UINT8},
      {"UINT16", DataType::UINT16}, {"UINT32", DataType::UINT32}, {"UINT64", DataType::UINT64},
      {"FP16", DataType::FLOAT16},  {"FP32", DataType::FLOAT32},  {"FP64", DataType::FLOAT64},
      {"STRING", DataType::STRING}, {"BYTES", DataType::BYTES},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(OipCodec::oip_dtype_to_zyvo(p.name), p.dtype);
    EXPECT_EQ(OipCodec::zyvo_to_oip_dtype(p.dtype), p.name);
  }
}

TEST(OipDtypeNames, UnknownNamesAndTypesWithoutAName) {
  // Matching is exact: lower case, a trailing space and the runtime's own type words are all
  // unknown names.
  for (std::string_view name : {"", "fp32", "FLOAT", "FP32 ", "UNSPECIFIED", "DATE"}) {
    EXPECT_EQ(OipCodec::oip_dtype_to_zyvo(name), DataType::UNSPECIFIED) << "'" << name << "'";
  }
  // Types that only specifications carry, and values past the table, are named BYTES.
  for (const DataType dtype : {DataType::UNSPECIFIED, DataType::DATE, DataType::TIME,
                               DataType::TIMESTAMP, static_cast<DataType>(255)}) {
    // The cast prints the enum as a number, which also identifies 255, a value with no enumerator
    // here.
    EXPECT_EQ(OipCodec::zyvo_to_oip_dtype(dtype), "BYTES") << static_cast<int>(dtype);
  }
}

}  // namespace
}  // namespace oip_dtype_test
