/*
 * Checks half-precision conversion over all 65536 bit patterns against a reference worked out in
 * doubles, then checks the comparison of a decimal text with a double. The first test widens each
 * half to float. The second walks the finite halves, takes the midpoint to the next one and asks
 * for rounding on, above and below it. Both sweeps count mismatches and print the first ten, so a
 * broken conversion fails without flooding the log.
 */
#include "server/protocol/half_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "server/protocol/decimal_compare.h"

namespace half_float_test {
namespace {

using zyvo_server::impl::compare_magnitude;
using zyvo_server::impl::half_to_float;
using zyvo_server::impl::is_half_tie;
using zyvo_server::impl::nearest_half;

// A half's value from its three fields, by the format's definition; NaN for the NaNs.
double reference_value(uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  double magnitude = 0.0;
  if (exponent == 0) {
    magnitude = std::ldexp(fraction, -24);
  } else if (exponent == 0x1F) {
    magnitude = fraction == 0 ? INFINITY : NAN;
  } else {
    // A normal half has an implied leading 1, worth 1024 in fraction units, and 25 is the bias 15
    // plus the 10 fraction bits. 0x3C00 has exponent 15 and fraction 0, giving 1024 * 2^-10 = 1.
    magnitude = std::ldexp(1024 + fraction, exponent - 25);
  }
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

bool is_finite_half(uint32_t bits) { return ((bits >> 10) & 0x1F) != 0x1F; }

TEST(HalfFloat, EveryHalfIsTheFloatOfItsValue) {
  int wrong = 0;
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const float f = half_to_float(static_cast<uint16_t>(bits));
    const double want = reference_value(static_cast<uint16_t>(bits));
    const uint32_t f_bits = std::bit_cast<uint32_t>(f);
    // The sign is checked by itself because 0.0 == -0.0 would hide a lost sign at 0x8000.
    bool same = std::signbit(f) == ((bits & 0x8000) != 0);
    if (std::isnan(want)) {
      // Its payload moves to the float's top fraction bits.
      same = same && std::isnan(f) && ((f_bits >> 13) & 0x3FF) == (bits & 0x3FF);
    } else {
      same = same && static_cast<double>(f) == want;
    }
    if (!same && ++wrong <= 10) ADD_FAILURE() << "half 0x" << std::hex << bits;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(HalfFloat, NearestHalfKeepsEveryHalfAndTiesToEven) {
  int wrong = 0;
  auto expect = [&](double value, int side, uint32_t want, uint32_t context) {
    // No half has the pattern ~0u, so passing it as want records a failure; the loop uses that to
    // report a wrong is_half_tie answer.
    if (nearest_half(value, side) != want && ++wrong <= 10) {
      ADD_FAILURE() << "value " << value << " side " << side << " next to half 0x" << std::hex
                    << context;
    }
  };
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    if (!is_finite_half(bits)) continue;
    const double value = reference_value(static_cast<uint16_t>(bits));
    expect(value, 0, bits, bits);
    if (is_half_tie(value)) expect(value, 0, ~0u, bits);
    // Halfway to the next half away from zero, and just either side of that point.
    const uint32_t next = bits + 1;
    // The neighbour of 0x7BFF or 0xFBFF is an infinity, which has no finite midpoint; the checks
    // on 65520 after the loop cover that edge.
    if ((bits & 0x7FFF) == 0x7BFF) continue;
    const double tie = (value + reference_value(static_cast<uint16_t>(next))) / 2;
    if (!is_half_tie(tie)) expect(tie, 0, ~0u, bits);
    // Of two neighbours the even one has its lowest bit clear: 1.00048828125, midway between
    // 0x3C00 and 0x3C01, goes to 0x3C00. A side of 1 or -1 overrides this, towards the larger or
    // the smaller magnitude.
    expect(tie, 0, (bits & 1) == 0 ? bits : next, bits);
    expect(tie, 1, next, bits);
    expect(tie, -1, bits, bits);
    expect(std::nextafter(tie, 2 * tie), 0, next, bits);
    expect(std::nextafter(tie, 0.0), 0, bits, bits);
  }
  EXPECT_EQ(wrong, 0);
  // Past the largest half: infinity from 65520 on, which rounds to even like any tie.
  EXPECT_TRUE(is_half_tie(65520.0));
  EXPECT_EQ(nearest_half(65520.0), 0x7C00);
  EXPECT_EQ(nearest_half(-65520.0, -1), 0xFBFF);
  EXPECT_EQ(nearest_half(std::nextafter(65520.0, 0.0)), 0x7BFF);
  EXPECT_EQ(nearest_half(1e300), 0x7C00);
  EXPECT_EQ(nearest_half(-INFINITY), 0xFC00);
  EXPECT_EQ(nearest_half(1e-300), 0x0000);
  EXPECT_EQ(nearest_half(-1e-300), 0x8000);
  EXPECT_EQ(nearest_half(NAN) & 0x7E00, 0x7E00);
  EXPECT_EQ(nearest_half(0.1), 0x2E66);
}

// Only magnitudes count, so a minus sign in the text changes nothing. Digits beyond a double's
// precision and exponents beyond any integer type must still decide the result.
TEST(DecimalCompare, ComparesTheTextExactly) {
  struct Case {
    const char* text;
    double value;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.00048828125", 1.00048828125, 0},
      {"-1.00048828125", 1.00048828125, 0},
      {"100048828125e-11", 1.00048828125, 0},
      {"0.100048828125E1", 1.00048828125, 0},
      {"1.00048828125000000000001", 1.00048828125, 1},
      {"1.00048828124999999999999", 1.00048828125, -1},
      {"2.98023223876953125e-8", 0x1p-25, 0},
      {"0.0000000298023223876953125000", 0x1p-25, 0},
      {"2.98023223876953124e-8", 0x1p-25, -1},
      {"65520", 65520.0, 0},
      {"6552e1", 65520.0, 0},
      {"65520.0000001", 65520.0, 1},
      {"65519.99999999999999999", 65520.0, -1},
      {"0", 65520.0, -1},
      {"-0.0e5", 65520.0, -1},
      {"1e999999999999999999999", 65520.0, 1},
      {"1e-999999999999999999999", 65520.0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_magnitude(c.text, c.value), c.want) << c.text;
  }
}

}  // namespace
}  // namespace half_float_test
