// MurmurHash3 in its x86 32-bit variant (MurmurHash3_x86_32) and the column rule that maps a hash
// to one of a fixed number of feature columns. Called by HashingVectorizer and its tests. Pure
// functions, safe on any number of threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace zyvo::rt::impl {

// The 32-bit hash of `bytes` with `seed`: 4-byte little-endian body blocks, tail bytes taken as
// unsigned, then the final avalanche.
uint32_t murmur_hash3_x86_32(std::string_view bytes, uint32_t seed);

// The column of hash `h` among `num_features` columns (at least 1): h read as a signed 32-bit
// value, its remainder toward zero, plus num_features when negative.
inline int32_t hash_column(uint32_t h, int32_t num_features) {
  const int32_t remainder = static_cast<int32_t>(h) % num_features;
  return remainder < 0 ? remainder + num_features : remainder;
}

}  // namespace zyvo::rt::impl
