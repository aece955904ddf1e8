// The datatype names of the inference protocol and the element types they stand for.
#include <array>
#include <string_view>

#include "server/protocol/oip_codec.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;

// Indexed by DataType value, BOOL (1) to BYTES (14).
constexpr std::array<std::string_view, 15> kNames = {"",      "BOOL",  "INT8",   "INT16",  "INT32",
                                                     "INT64", "UINT8", "UINT16", "UINT32", "UINT64",
                                                     "FP16",  "FP32",  "FP64",   "STRING", "BYTES"};

}  // namespace

DataType OipCodec::oip_dtype_to_zyvo(std::string_view name) {
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<DataType>(i);
  }
  return DataType::UNSPECIFIED;
}

std::string_view OipCodec::zyvo_to_oip_dtype(DataType dtype) {
  const auto index = static_cast<size_t>(dtype);
  if (index == 0 || index >= kNames.size()) return kNames[static_cast<size_t>(DataType::BYTES)];
  return kNames[index];
}

}  // namespace zyvo_server
