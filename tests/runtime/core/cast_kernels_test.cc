/*
 * Compares the conversion, fill and precision-cast kernels with their counterparts in
 * impl::reference, bit for bit, and pins some results to values worked out by hand. Source bytes
 * mix chosen bit patterns with random ones from a generator seeded with kSeed, so a failing run
 * can be repeated. Destinations carry extra elements preset to kGuard, so a write past the count
 * shows up. The hand-computed cases matter because agreement with the reference would not reveal a
 * rounding mistake that both share.
 */
#include "runtime/core/cast_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace cast_kernels_test {
namespace {

using zyvo::rt::DataType;
namespace impl = zyvo::rt::impl;

constexpr uint64_t kSeed = 20240611;

// Comparing bits instead of values tells -0.0 from 0.0 and lets identical NaNs match, which ==
// would not do. For a float the other four bytes stay zero because b starts at zero.
template <typename T>
uint64_t bits_of(T v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}

// Element bytes that stress each conversion: boundaries of exact representability, rounding
// ties, values whose low bits decide a tie, special floating-point values, then random patterns
// of every magnitude.
std::vector<uint64_t> interesting_patterns(DataType type) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f32 = [](float v) { return bits_of(v); };
  auto f64 = [](double v) { return bits_of(v); };
  switch (type) {
    // Two of the NaNs are given as raw integers, since passing a signalling NaN through
    // floating-point code may quieten it and lose the pattern.
    case DataType::FLOAT32:
      return {f32(0.0f),
              f32(-0.0f),
              f32(float(inf)),
              f32(float(-inf)),
              f32(float(nan)),
              0x7F800001u /* signalling NaN */,
              0xFFC12345u /* negative NaN with payload */,
              f32(std::numeric_limits<float>::denorm_min()),
              f32(-1e-40f),
              f32(0.1f),
              f32(std::numeric_limits<float>::max())};
    // 1.0000000596046448 is 1 + 2^-24, halfway between 1 and the next float, 1 + 2^-23. The last
    // entry is 2^-150, halfway between zero and the smallest float denormal, so it rounds to even,
    // to zero.
    case DataType::FLOAT64:
      return {f64(0.0),
              f64(-0.0),
              f64(inf),
              f64(-inf),
              f64(nan),
              0x7FF0000000000001u,
              0xFFF8DEADBEEF0001u,
              f64(std::numeric_limits<double>::denorm_min()),
              f64(1e-310),
              f64(3.4028235677973366e38) /* just above FLT_MAX: rounds to max */,
              f64(3.4028235677973367e38),
              f64(1e39),
              f64(-1e39),
              f64(0.1),
              f64(1.0000000596046448) /* float tie */,
              f64(1.401298464324817e-45 / 2)};
    // One list serves several widths, because make_source copies only the first bytes of a
    // pattern. On a little-endian machine 0xFFFFFF80 is 4294967168 as UINT32, -128 as INT32 and
    // the byte 0x80, again -128, as INT8.
    default:
      return {0u,
              1u,
              2u,
              0x7Fu,
              0x80u,
              0xFFu,
              0x7FFFu,
              0x8000u,
              0xFFFFu,
              0x1000001u /* 2^24+1 */,
              0x1000003u,
              0x7FFFFFFFu,
              0x80000000u,
              0xFFFFFFFFu,
              0xFFFFFF80u,
              (uint64_t{1} << 53) + 1,
              (uint64_t{1} << 53) - 1,
              uint64_t{1} << 53,
              (uint64_t{1} << 60) + (uint64_t{1} << 36),      // float tie: to even
              (uint64_t{1} << 60) + (uint64_t{1} << 36) + 1,  // just above the tie: up
              (uint64_t{1} << 60) + (uint64_t{1} << 36) - 1,  // just below: down
              0x7FFFFFFFFFFFFFFFu,
              0x8000000000000000u,
              0xFFFFFFFFFFFFFFFFu,
              0xFFDFFFFFFFFFF800u,
              0xFFE0000000000001u,
              0xFFFFFFFFFFFFF7FFu};
  }
}

// Returns n packed elements that begin at byte 1, so callers must pass data() + 1. An element may
// be at most eight bytes wide, the size of v, since memcpy reads that many from it.
std::vector<unsigned char> make_source(DataType type, size_t n, std::mt19937_64& rng) {
  const size_t size = zyvo::rt::elem_size(type);
  const std::vector<uint64_t> special = interesting_patterns(type);
  std::vector<unsigned char> bytes(n * size + 1);  // +1: the source starts unaligned
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = rng();
    switch (rng() % 3) {
      case 0:
        v = special[rng() % special.size()];
        break;
      case 1:
        v >>= rng() % 64;  // every magnitude
        // Two's complement negation, so that signed types also see negative numbers of small
        // magnitude: 5 becomes 0xFFFFFFFFFFFFFFFB, which INT64 reads as -5.
        if (rng() & 1) v = ~v + 1;
        break;
      default:
        break;
    }
    std::memcpy(bytes.data() + 1 + i * size, &v, size);
  }
  return bytes;
}

constexpr DataType kAllTypes[] = {
    DataType::UNSPECIFIED, DataType::BOOL,   DataType::INT8,    DataType::INT16,
    DataType::INT32,       DataType::INT64,  DataType::UINT8,   DataType::UINT16,
    DataType::UINT32,      DataType::UINT64, DataType::FLOAT16, DataType::FLOAT32,
    DataType::FLOAT64,     DataType::STRING, DataType::BYTES,   DataType::DATE};

// A whole number below 2^24 in magnitude, so float and double both hold it exactly and comparing
// against T(kGuard) involves no rounding.
constexpr double kGuard = -12345.0;

template <typename T>
class CastKernelsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CastKernelsTest, Precisions);

// The vector kernels equal the reference bit for bit for every source type and every length
// around the vector widths, write exactly n elements, and leave the destination alone for types
// without a numeric reading.
TYPED_TEST(CastKernelsTest, DenseConversionMatchesReferenceBitForBit) {
  using T = TypeParam;
  std::mt19937_64 rng(kSeed);
  for (DataType type : kAllTypes) {
    for (int round = 0; round < 20; ++round) {
      for (size_t n = 0; n <= 17; ++n) {
        const std::vector<unsigned char> src = make_source(type, n, rng);
        std::vector<T> fast(n + 2, T(kGuard));
        std::vector<T> slow(n + 2, T(kGuard));
        impl::convert_dense<T>(type, src.data() + 1, fast.data(), n);
        impl::reference::convert_dense<T>(type, src.data() + 1, slow.data(), n);
        for (size_t i = 0; i < n + 2; ++i) {
          ASSERT_EQ(bits_of(fast[i]), bits_of(slow[i]))
              << "type " << int(type) << " n " << n << " i " << i << " seed " << kSeed;
        }
        const bool numeric = impl::has_numeric_reading(type);
        // Matching the reference is not enough here, as both could overrun alike. For n = 3 a
        // numeric type checks indices 3 and 4, the others check 0 to 4.
        for (size_t i = numeric ? n : 0; i < n + 2; ++i) ASSERT_EQ(fast[i], T(kGuard));
      }
    }
  }
}

// The reference itself: one rounding to nearest, ties to even, for the cases where converting
// through a wider type first would round twice.
TEST(CastKernelsReferenceTest, SingleRoundingOfWideIntegers) {
  struct Case {
    DataType type;
    uint64_t bits;
    float expected;
  };
  const float two60 = std::ldexp(1.0f, 60);
  // Floats between 2^60 and 2^61 lie 2^37 apart, so adding 2^36 lands on a tie and one more tips
  // it up. Doubles there are 256 apart and would drop that one, leaving a tie that falls to 2^60.
  // The INT64 pattern is the negative of the same number, since ~x + 1 - 1 equals -x - 1.
  const Case cases[] = {
      {DataType::UINT64, (uint64_t{1} << 60) + (uint64_t{1} << 36) + 1,
       two60 + std::ldexp(1.0f, 37)},
      {DataType::UINT64, (uint64_t{1} << 60) + (uint64_t{1} << 36), two60},
      {DataType::UINT64, ~uint64_t{0}, std::ldexp(1.0f, 64)},
      {DataType::INT64, ~((uint64_t{1} << 60) + (uint64_t{1} << 36)) + 1 - 1,
       -(two60 + std::ldexp(1.0f, 37))},
      {DataType::UINT32, 0xFFFFFF80u, 4294967296.0f},  // tie between 2^32-256 and 2^32: to even
      {DataType::UINT32, 0xFFFFFE80u, 4294966784.0f},  // tie between 2^32-512 and 2^32-256
      {DataType::INT32, 0x1000001u, 16777216.0f},
  };
  for (const Case& c : cases) {
    float fast = 0, slow = 0;
    impl::convert_dense<float>(c.type, &c.bits, &fast, 1);
    impl::reference::convert_dense<float>(c.type, &c.bits, &slow, 1);
    EXPECT_EQ(slow, c.expected) << "type " << int(c.type) << " bits " << c.bits;
    // Four copies take the vector path.
    const uint64_t four[4] = {c.bits, c.bits, c.bits, c.bits};
    const uint32_t four32[8] = {uint32_t(c.bits), uint32_t(c.bits), uint32_t(c.bits),
                                uint32_t(c.bits), uint32_t(c.bits), uint32_t(c.bits),
                                uint32_t(c.bits), uint32_t(c.bits)};
    float out[8] = {};
    // The element size selects four 64-bit or eight 32-bit inputs, 32 bytes either way, and out[3]
    // lies within both counts. The cast to const void* gives the two arrays a common pointer type
    // for the conditional.
    impl::convert_dense<float>(c.type,
                               zyvo::rt::elem_size(c.type) == 8 ? (const void*)four : four32, out,
                               zyvo::rt::elem_size(c.type) == 8 ? 4 : 8);
    EXPECT_EQ(out[3], c.expected) << "type " << int(c.type) << " bits " << c.bits;
  }
}

TYPED_TEST(CastKernelsTest, FillMatchesReference) {
  using T = TypeParam;
  // -0.0 equals 0 under == and NaN equals nothing, so these two values need the comparison by bits
  // below.
  const T values[] = {T(0), T(-0.0), T(7.5), std::numeric_limits<T>::quiet_NaN(),
                      -std::numeric_limits<T>::infinity()};
  for (T value : values) {
    for (size_t n = 0; n <= 17; ++n) {
      std::vector<T> fast(n + 1, T(kGuard)), slow(n + 1, T(kGuard));
      impl::fill<T>(fast.data(), n, value);
      impl::reference::fill<T>(slow.data(), n, value);
      for (size_t i = 0; i <= n; ++i)
        ASSERT_EQ(bits_of(fast[i]), bits_of(slow[i])) << n << " " << i;
      ASSERT_EQ(fast[n], T(kGuard));
    }
  }
}

TEST(PrecisionCastTest, UpcastAndDowncastMatchReferenceBitForBit) {
  std::mt19937_64 rng(kSeed);
  const std::vector<uint64_t> special32 = interesting_patterns(DataType::FLOAT32);
  const std::vector<uint64_t> special64 = interesting_patterns(DataType::FLOAT64);
  for (int round = 0; round < 20; ++round) {
    for (int n = 0; n <= 17; ++n) {
      std::vector<float> f(n);
      std::vector<double> d(n);
      for (int i = 0; i < n; ++i) {
        // One draw decides both sources: bit 0 for the float, bit 1 for the double. A random float
        // takes the high half of r, because bit 0 is zero whenever that branch runs.
        const uint64_t r = rng();
        const uint64_t b32 = (r & 1) ? special32[r % special32.size()] : (r >> 32);
        const uint64_t b64 = (r & 2) ? special64[r % special64.size()] : rng();
        std::memcpy(&f[i], &b32, sizeof(float));
        std::memcpy(&d[i], &b64, sizeof(double));
      }
      std::vector<double> up_fast(n + 1, kGuard), up_slow(n + 1, kGuard);
      std::vector<float> down_fast(n + 1, float(kGuard)), down_slow(n + 1, float(kGuard));
      impl::upcast_f32_to_f64(f.data(), up_fast.data(), n);
      impl::reference::upcast_f32_to_f64(f.data(), up_slow.data(), n);
      impl::downcast_f64_to_f32(d.data(), down_fast.data(), n);
      impl::reference::downcast_f64_to_f32(d.data(), down_slow.data(), n);
      for (int i = 0; i <= n; ++i) {
        ASSERT_EQ(bits_of(up_fast[i]), bits_of(up_slow[i])) << "n " << n << " i " << i;
        ASSERT_EQ(bits_of(down_fast[i]), bits_of(down_slow[i])) << "n " << n << " i " << i;
      }
      ASSERT_EQ(up_fast[n], kGuard);
      ASSERT_EQ(down_fast[n], float(kGuard));
    }
  }
}

TEST(PrecisionCastTest, SpecialValuesKeepTheirMeaning) {
  const float inf = std::numeric_limits<float>::infinity();
  // 1e-45f becomes the smallest float denormal, 2^-149, about 1.4e-45. The upcast must yield
  // exactly that value and not flush it to zero.
  const float f[7] = {-0.0f, inf, -inf, std::nanf(""), 0.1f, 1e-45f, 3.0f};
  double d[7];
  impl::upcast_f32_to_f64(f, d, 7);
  EXPECT_TRUE(std::signbit(d[0]) && d[0] == 0.0);
  EXPECT_EQ(d[1], double(inf));
  EXPECT_EQ(d[2], -double(inf));
  EXPECT_TRUE(std::isnan(d[3]));
  EXPECT_EQ(d[4], double(0.1f));
  EXPECT_EQ(d[5], double(1e-45f));
  EXPECT_EQ(d[6], 3.0);

  // 1e39 exceeds the float range and becomes infinity. 1.0000001788139343 is 1 + 3 * 2^-24,
  // halfway between 1 + 2^-23 and 1 + 2^-22, and the second of these has the even last bit.
  const double wide[5] = {1e39, -1e39, -0.0, 1.0000000596046448, 1.0000001788139343};
  float narrow[5];
  impl::downcast_f64_to_f32(wide, narrow, 5);
  EXPECT_EQ(narrow[0], inf);
  EXPECT_EQ(narrow[1], -inf);
  EXPECT_TRUE(std::signbit(narrow[2]));
  EXPECT_EQ(narrow[3], 1.0f);                 // tie, to even
  EXPECT_EQ(narrow[4], 1.0000002384185791f);  // tie, to even (upwards)
}

TEST(PrecisionCastTest, NonPositiveCountWritesNothing) {
  const float f[1] = {1.0f};
  const double d[1] = {1.0};
  // The counts are signed; taken as unsigned, -1 would turn into a huge length. The source value
  // 1.0 differs from kGuard, so even a single write shows.
  for (int n : {0, -1, -100}) {
    double up = kGuard;
    float down = float(kGuard);
    impl::upcast_f32_to_f64(f, &up, n);
    impl::downcast_f64_to_f32(d, &down, n);
    EXPECT_EQ(up, kGuard);
    EXPECT_EQ(down, float(kGuard));
  }
}

}  // namespace
}  // namespace cast_kernels_test
