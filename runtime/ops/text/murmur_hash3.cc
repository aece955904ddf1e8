/*
 * Hashes a byte string to 32 bits: each 4-byte block is scrambled and folded into a running state
 * that starts at the seed, leftover bytes go through the same scrambling, and the length and a
 * closing mix finish the value.
 */
#include "runtime/ops/text/murmur_hash3.h"

namespace zyvo::rt::impl {
namespace {

constexpr uint32_t kC1 = 0xcc9e2d51u;
constexpr uint32_t kC2 = 0x1b873593u;

// r must lie in 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

constexpr uint32_t mix_block(uint32_t k) {
  k *= kC1;
  k = rotl32(k, 15);
  return k * kC2;
}

constexpr uint32_t final_mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t murmur_hash3_x86_32(std::string_view bytes, uint32_t seed) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t length = bytes.size();
  const size_t blocks = length / 4;
  uint32_t h = seed;
  for (size_t b = 0; b < blocks; ++b) {
    const unsigned char* p = data + 4 * b;
    // Little-endian whatever the host, as the reference reads its blocks on x86.
    const uint32_t k = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    h ^= mix_block(k);
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  const unsigned char* tail = data + 4 * blocks;
  uint32_t k = 0;
  // The cases fall through from the highest byte down, so k is little-endian like a full block: 7
  // bytes leave 3, giving tail[0] | tail[1] << 8 | tail[2] << 16.
  switch (length & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= static_cast<uint32_t>(tail[0]);
      h ^= mix_block(k);
      break;
    default:
      break;
  }
  // The reference folds in the length as a 32-bit value.
  h ^= static_cast<uint32_t>(length);
  return final_mix(h);
}

}  // namespace zyvo::rt::impl
