#include "server/protocol/half_float.h"

#include <bit>
#include <cmath>

namespace zyvo_server::impl {
namespace {

constexpr uint16_t kSign = 0x8000;
constexpr uint16_t kInfinity = 0x7C00;
constexpr uint16_t kQuietNan = 0x7E00;

// |value| in units of the last place of the half binade it falls in (below 2^-14, of the
// subnormals: 2^-24), and the biased exponent of that binade (0 for the subnormals). The
// scaling is by a power of two, so exact. |value| is finite and below 65536.
double units_of(double magnitude, int& biased_exponent) {
  if (magnitude < 0x1p-14) {
    biased_exponent = 0;
    return magnitude * 0x1p24;
  }
  int e = 0;
  std::frexp(magnitude, &e);  // magnitude = m * 2^e, m in [0.5, 1)
  biased_exponent = e - 1 + 15;
  return std::ldexp(magnitude, 10 - (e - 1));
}

}  // namespace

float half_to_float(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & kSign) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1F;
  const uint32_t fraction = bits & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (fraction << 13));
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent - 15 + 127) << 23) | (fraction << 13));
  }
  // Zero or subnormal: fraction x 2^-24, exact in a float.
  const float magnitude = std::ldexp(static_cast<float>(fraction), -24);
  return sign != 0 ? -magnitude : magnitude;
}

uint16_t nearest_half(double value, int side) {
  if (std::isnan(value)) return kQuietNan;
  const uint16_t sign = std::signbit(value) ? kSign : 0;
  const double magnitude = std::fabs(value);
  if (magnitude >= 65536.0) return sign | kInfinity;
  int biased_exponent = 0;
  const double units = units_of(magnitude, biased_exponent);
  double whole = std::floor(units);
  const double rest = units - whole;
  if (rest > 0.5 || (rest == 0.5 && (side > 0 || (side == 0 && std::fmod(whole, 2.0) != 0.0)))) {
    whole += 1.0;
  }
  // Normal binades count their units from 1024 (the implicit bit); a carry to 2048, or from the
  // subnormals to 1024, lands on the next binade's first value, whose bits follow on.
  const int fraction = static_cast<int>(whole) - (biased_exponent == 0 ? 0 : 1024);
  const int bits = (biased_exponent << 10) + fraction;
  if (bits >= kInfinity) return sign | kInfinity;
  return static_cast<uint16_t>(sign | bits);
}

bool is_half_tie(double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude < 65536.0)) return false;
  int biased_exponent = 0;
  const double units = units_of(magnitude, biased_exponent);
  return units - std::floor(units) == 0.5;
}

}  // namespace zyvo_server::impl
