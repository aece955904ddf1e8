// MurmurHash3_x86_32 against published vectors and seed-42 values of an independent
// implementation, and the column rule of HashingVectorizer.
#include "runtime/ops/text/murmur_hash3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zyvo::rt::impl {
namespace murmur_hash3_test {
namespace {

TEST(MurmurHash3, MatchesKnownValues) {
  const struct {
    std::string bytes;
    uint32_t seed;
    uint32_t expected;
  } cases[] = {
      {"", 0, 0x00000000u},
      {"", 1, 0x514E28B7u},
      {"\xff\xff\xff\xff", 0, 0x76293B50u},
      {"\x21\x43\x65", 0, 0x7E4A8634u},
      {"\x21", 0, 0x72661CF4u},
      {"a", 42, 0xB2E5A263u},
      {"world", 42, 0x4448EAB0u},
      // The tail byte 0xA9 taken as unsigned; sign-extended it would give 0xC1EDEEAF.
      {"\xc3\xa9t\xc3\xa9", 42, 0x1A372C65u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmur_hash3_x86_32(c.bytes, c.seed), c.expected)
        << "'" << c.bytes << "' seed " << c.seed;
  }
}

TEST(MurmurHash3, ColumnIsTheNonNegativeRemainderOfTheSignedHash) {
  const struct {
    uint32_t hash;
    int32_t num_features;
    int32_t expected;
  } cases[] = {
      {static_cast<uint32_t>(-7), 1000, 993},  // the unsigned remainder would be 289
      {0xB2E5A263u, 1000, 467},                // unsigned: 763
      {0x4448EAB0u, 1000, 360},
      {0x80000000u, 1000, 352},
      {0xFFFFFFFFu, 262144, 262143},  // a power of two: the low bits
      {0x12345678u, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_column(c.hash, c.num_features), c.expected) << std::hex << c.hash;
  }
}

}  // namespace
}  // namespace murmur_hash3_test
}  // namespace zyvo::rt::impl
