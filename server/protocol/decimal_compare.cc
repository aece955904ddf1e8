#include "server/protocol/decimal_compare.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace zyvo_server::impl {
namespace {

// A decimal magnitude as 0.digits x 10^point: digits without leading or trailing zeros (none
// for zero).
struct Decimal {
  std::string_view digits;
  int64_t point = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `digits` holds the significand's digits, with the point `point` places after the first one.
Decimal normalized(std::string_view digits, int64_t point) {
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.remove_prefix(lead);
  point -= static_cast<int64_t>(lead);
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  return Decimal{digits, digits.empty() ? 0 : point};
}

// The digits of `text` (integer part, then fraction) go to `storage`; an exponent far beyond any
// double's is held at a bound that keeps the sums in range.
Decimal from_text(std::string_view text, std::string& storage) {
  constexpr int64_t kExponentBound = int64_t{1} << 40;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t point = 0;
  for (; i < text.size() && is_digit(text[i]); ++i, ++point) storage += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) storage += text[i];
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    int64_t sign = 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
    int64_t exponent = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < kExponentBound) exponent = exponent * 10 + (text[i] - '0');
    }
    point += sign * exponent;
  }
  return normalized(storage, point);
}

// The exact decimal expansion of |value|: its integer part, then fraction digits until none is
// left. Each step multiplies a fraction of at most 25 binary places by ten, which is exact.
Decimal from_double(double value, std::string& storage) {
  const double magnitude = std::fabs(value);
  double whole = std::floor(magnitude);
  double fraction = magnitude - whole;
  if (whole > 0) storage = std::to_string(static_cast<uint64_t>(whole));
  const int64_t point = static_cast<int64_t>(storage.size());
  while (fraction != 0) {
    fraction *= 10;
    const double digit = std::floor(fraction);
    storage += static_cast<char>('0' + static_cast<int>(digit));
    fraction -= digit;
  }
  return normalized(storage, point);
}

}  // namespace

int compare_magnitude(std::string_view text, double value) {
  std::string text_storage, value_storage;
  const Decimal a = from_text(text, text_storage);
  const Decimal b = from_double(value, value_storage);
  if (a.digits.empty() || b.digits.empty()) {
    return a.digits.empty() == b.digits.empty() ? 0 : (a.digits.empty() ? -1 : 1);
  }
  if (a.point != b.point) return a.point < b.point ? -1 : 1;
  const int order = a.digits.compare(b.digits);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace zyvo_server::impl
