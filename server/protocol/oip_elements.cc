/*
 * Words the refusal of a numeric or boolean element and maps a sent datatype to the one its tensor
 * holds. The refusal joins the caller's description of the found value with a phrase for what the
 * datatype takes, whose integer bounds come from the same C++ types that integer_fits checks.
 */
#include "server/protocol/oip_elements.h"

#include <limits>

#include "server/protocol/half_float.h"
#include "server/protocol/json_text.h"
#include "server/protocol/oip_codec.h"

namespace zyvo_server::impl {
namespace {

using zyvo::rt::DataType;

template <typename Integer>
std::string integers() {
  // The 8-bit types promote to int in to_string, so int8_t prints as -128 and 127, not as
  // characters.
  return "integers from " + std::to_string(std::numeric_limits<Integer>::min()) + " to " +
         std::to_string(std::numeric_limits<Integer>::max());
}

std::string magnitudes(double largest) {
  std::string text = "numbers up to ";
  // The shortest form keeps the largest float readable, as 3.4028234663852886e+38, where to_string
  // would write out all 39 integer digits.
  append_json_number(text, largest);
  return text + " in magnitude";
}

std::string accepted(DataType dtype) {
  switch (dtype) {
    case DataType::BOOL:
      return "true or false";
    case DataType::INT8:
      return integers<int8_t>();
    case DataType::INT16:
      return integers<int16_t>();
    case DataType::INT32:
      return integers<int32_t>();
    case DataType::INT64:
      return integers<int64_t>();
    case DataType::UINT8:
      return integers<uint8_t>();
    case DataType::UINT16:
      return integers<uint16_t>();
    case DataType::UINT32:
      return integers<uint32_t>();
    case DataType::UINT64:
      return integers<uint64_t>();
    case DataType::FLOAT16:
      return magnitudes(kHalfMax);
    case DataType::FLOAT32:
      return magnitudes(std::numeric_limits<float>::max());
    case DataType::FLOAT64:
      return magnitudes(std::numeric_limits<double>::max());
    default:
      return "no values";
  }
}

}  // namespace

DataType decoded_type(DataType sent) {
  if (sent == DataType::BYTES) return DataType::STRING;
  // Elements grow from two bytes to four, so a decoder must convert the values as well as change
  // the type.
  if (sent == DataType::FLOAT16) return DataType::FLOAT32;
  return sent;
}

// Takes the datatype as sent: passing the decoded one would report an FP16 input as FP32, with the
// wider range.
std::string element_refusal(std::string_view input, uint64_t index, std::string_view found,
                            DataType dtype) {
  std::string message = "input '";
  message.append(input).append("' element ").append(std::to_string(index)).append(" is ");
  message.append(found).append("; ").append(OipCodec::zyvo_to_oip_dtype(dtype));
  return message.append(" takes ").append(accepted(dtype));
}

}  // namespace zyvo_server::impl
