// The model file's names of the element types, for messages that name a declared type.
#pragma once

#include <iterator>
#include <string_view>

#include "runtime/core/data_type.h"

namespace zyvo::rt {

// "FLOAT32", "STRING", ...; "UNSPECIFIED" for values above 17.
inline constexpr std::string_view data_type_name(DataType dtype) {
  constexpr std::string_view kNames[] = {"UNSPECIFIED", "BOOL",    "INT8",     "INT16",  "INT32",
                                         "INT64",       "UINT8",   "UINT16",   "UINT32", "UINT64",
                                         "FLOAT16",     "FLOAT32", "FLOAT64",  "STRING", "BYTES",
                                         "DATE",        "TIME",    "TIMESTAMP"};
  const unsigned t = static_cast<unsigned>(dtype);
  return t < std::size(kNames) ? kNames[t] : kNames[0];
}

}  // namespace zyvo::rt
