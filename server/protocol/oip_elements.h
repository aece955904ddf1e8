// What a numeric element of a request must be for its datatype, and the refusal of one that is
// not: the ranges of the integer datatypes and the message naming the input, the element's place
// and what was found. Shared by the REST and gRPC decoders; pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/core/data_type.h"

namespace zyvo_server::impl {

// Whether `value` lies in the range of the integer datatype `dtype` (INT8 to UINT64); false for
// every other datatype.
template <typename Integer>
constexpr bool integer_fits(zyvo::rt::DataType dtype, Integer value) {
  switch (dtype) {
    case zyvo::rt::DataType::INT8:
      return std::in_range<int8_t>(value);
    case zyvo::rt::DataType::INT16:
      return std::in_range<int16_t>(value);
    case zyvo::rt::DataType::INT32:
      return std::in_range<int32_t>(value);
    case zyvo::rt::DataType::INT64:
      return std::in_range<int64_t>(value);
    case zyvo::rt::DataType::UINT8:
      return std::in_range<uint8_t>(value);
    case zyvo::rt::DataType::UINT16:
      return std::in_range<uint16_t>(value);
    case zyvo::rt::DataType::UINT32:
      return std::in_range<uint32_t>(value);
    case zyvo::rt::DataType::UINT64:
      return std::in_range<uint64_t>(value);
    default:
      return false;
  }
}

// The element type a decoded input of datatype `sent` holds: BYTES, the protocol's text, decodes
// as STRING; FP16 as FLOAT32 of the same values (every half is a float), which the models read.
// Every other datatype as itself.
zyvo::rt::DataType decoded_type(zyvo::rt::DataType sent);

// "input 'x' element 3 is <found>; INT8 takes integers from -128 to 127" (BOOL takes true or
// false, FP16, FP32 and FP64 numbers up to their largest magnitude). `index` counts the input's
// elements from 0 in row-major order.
std::string element_refusal(std::string_view input, uint64_t index, std::string_view found,
                            zyvo::rt::DataType dtype);

}  // namespace zyvo_server::impl
