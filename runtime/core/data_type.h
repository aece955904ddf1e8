// Element types of tensors and of declared model inputs and outputs.
// Numbered exactly as the model file's DataType enum; plain values, safe everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvo::rt {

enum class DataType : uint8_t {
  UNSPECIFIED = 0,
  BOOL = 1,
  INT8 = 2,
  INT16 = 3,
  INT32 = 4,
  INT64 = 5,
  UINT8 = 6,
  UINT16 = 7,
  UINT32 = 8,
  UINT64 = 9,
  FLOAT16 = 10,
  FLOAT32 = 11,
  FLOAT64 = 12,
  STRING = 13,
  BYTES = 14,
  // Only carried by input and output specifications, never by a tensor.
  DATE = 15,
  TIME = 16,
  TIMESTAMP = 17,
};

// Bytes of one element in dense buffers, the inline slot and packed sparse values:
// 2 for INT16/UINT16/FLOAT16, 4 for INT32/UINT32/FLOAT32, 8 for INT64/UINT64/FLOAT64,
// 1 for every other value (numbers above 17 included).
inline constexpr size_t elem_size(DataType dtype) {
  const unsigned t = static_cast<unsigned>(dtype);
  if (t >= 32) return 1;
  const uint32_t bit = 1u << t;
  constexpr uint32_t two = (1u << 3) | (1u << 7) | (1u << 10);
  constexpr uint32_t four = (1u << 4) | (1u << 8) | (1u << 11);
  constexpr uint32_t eight = (1u << 5) | (1u << 9) | (1u << 12);
  if (bit & two) return 2;
  if (bit & four) return 4;
  if (bit & eight) return 8;
  return 1;
}

}  // namespace zyvo::rt
