// IEEE 754 binary16 ("FP16") values, which requests may carry and the models read as floats:
// a half's bits to the float of the same value, and a double to its nearest half. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>

namespace zyvo_server::impl {

// The float of the same value as the half `bits`: every half (subnormals, zeros, infinities)
// is a float exactly; a NaN stays a NaN of the same sign, its payload kept in the top bits.
float half_to_float(uint16_t bits);

// The bits of the half nearest to `value`, ties to the even one; magnitudes from 65520 on round
// to infinity, NaN gives a quiet NaN. `side` settles a value lying exactly halfway between two
// halves when it stands for another number (a decimal read to the nearest double): that
// number's magnitude lies above the value (+1), below it (-1), or is the value (0, ties to
// even).
uint16_t nearest_half(double value, int side = 0);

// Whether `value` lies exactly halfway between two adjacent halves (65520, halfway between the
// largest half and the first magnitude past it, included).
bool is_half_tie(double value);

// The largest finite half, 65504.
inline constexpr double kHalfMax = 65504.0;

}  // namespace zyvo_server::impl
