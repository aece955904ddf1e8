// Exact comparison of a JSON number's text with a double, for the one case where reading the
// text to the nearest double loses what matters: a value halfway between two halves, where the
// decimal may lie just above or below it. Pure functions, safe on any thread.
#pragma once

#include <string_view>

namespace zyvo_server::impl {

// -1, 0 or +1 as the magnitude of the number `text` (JSON's number grammar) lies below, at or
// above the magnitude of `value`, exactly. `value` is a multiple of 2^-25 below 65536 (every
// point halfway between two halves is), whose decimal expansion is short.
int compare_magnitude(std::string_view text, double value);

}  // namespace zyvo_server::impl
