#include "runtime/core/element_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace element_read_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::impl::read_element;

template <typename T>
std::vector<unsigned char> packed(std::vector<T> values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Each reading goes straight from the stored type to the requested precision: a 64-bit integer
// rounds once to float, not through double, which can differ in the last place.
TEST(ReadElementTest, ConvertsStraightToEachPrecision) {
  // 2^54 + 2^30 + 1 lies just above the midpoint between two floats and rounds up; as a double
  // it becomes the midpoint itself, which then rounds to even, down.
  const int64_t double_rounding = (int64_t{1} << 54) + (int64_t{1} << 30) + 1;
  struct Case {
    DataType dtype;
    std::vector<unsigned char> bytes;  // element 1 is read; element 0 is padding
    double as_double;
    float as_float;
  };
  const std::vector<Case> cases = {
      {DataType::BOOL, {0, 7}, 1.0, 1.0f},
      {DataType::INT8, {0, 0x80}, -128.0, -128.0f},
      {DataType::UINT8, {0, 0xFE}, 254.0, 254.0f},
      {DataType::INT16, packed<int16_t>({0, -2}), -2.0, -2.0f},
      {DataType::UINT16, packed<uint16_t>({0, 40000}), 40000.0, 40000.0f},
      {DataType::INT32, packed<int32_t>({0, 16777217}), 16777217.0, 16777216.0f},
      {DataType::UINT32, packed<uint32_t>({0, 4294967295u}), 4294967295.0, 4294967296.0f},
      {DataType::INT64, packed<int64_t>({0, double_rounding}), static_cast<double>(double_rounding),
       static_cast<float>(double_rounding)},
      {DataType::UINT64, packed<uint64_t>({0, std::numeric_limits<uint64_t>::max()}),
       18446744073709551616.0, 18446744073709551616.0f},
      {DataType::FLOAT32, packed<float>({0, 0.1f}), static_cast<double>(0.1f), 0.1f},
      {DataType::FLOAT64, packed<double>({0, 0.1}), 0.1, 0.1f},
      {DataType::FLOAT16, {0, 0, 0, 0x3C}, 0.0, 0.0f},
      {DataType::STRING, {0, 'x'}, 0.0, 0.0f},
      {DataType::BYTES, {0, 1}, 0.0, 0.0f},
      {DataType::UNSPECIFIED, {0, 1}, 0.0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dtype));
    EXPECT_EQ(read_element<double>(c.dtype, c.bytes.data(), 1), c.as_double);
    EXPECT_EQ(read_element<float>(c.dtype, c.bytes.data(), 1), c.as_float);
  }
  // The case above is only useful if the two roundings really differ.
  EXPECT_NE(static_cast<float>(double_rounding),
            static_cast<float>(static_cast<double>(double_rounding)));
}

}  // namespace
}  // namespace element_read_test
