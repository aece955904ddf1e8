// The number-reading step of the REST request decoder: one JSON value of an input's "data" read
// as one element of the input's datatype, exactly as sent or not at all, and what a refused value
// was, for the message. Floating-point data also takes the bare tokens NaN, Infinity and
// -Infinity, which are no JSON but what Python's json module writes; the parser's first pass
// lets them by, and only this step reads them. Included by the decoder alone (it carries simdjson's
// On-Demand types); inline and stateless, safe on any thread.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/core/data_type.h"
#include "server/protocol/decimal_compare.h"
#include "server/protocol/half_float.h"
#include "server/protocol/oip_elements.h"

namespace zyvo_server::impl {

namespace json_element_detail {

// The token's text without the white space the parser keeps behind it.
inline std::string_view token_text(simdjson::ondemand::value& value) {
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool is_json_number(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// The value of a bare token that floating-point data takes besides numbers: null and NaN are
// NaN, Infinity and -Infinity the infinities (the forms Python's json module writes).
inline bool non_finite_value(std::string_view token, double& out) {
  if (token == "null" || token == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (token == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (token == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

// The parser checks the significand of a number written "0.000..." for overflow by counting its
// leading zeros instead of its digits, so it misreads "0." followed by more than 19 significant
// digits (0.95000000000000000000 as 0.0277). Such a number is read again here, correctly rounded;
// false when it lies beyond the doubles, as the parser answers for any other number.
[[gnu::cold, gnu::noinline]] inline bool reread_long_fraction(std::string_view token, double& out) {
  size_t i = token[0] == '-' ? 3 : 2;  // past "0." or "-0."
  while (i < token.size() && token[i] == '0') ++i;
  const size_t first = i;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
  if (i - first <= 19) return true;
  double value = 0.0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Beyond the doubles only with an exponent that is not negative; else below the least.
    const size_t e = token.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < token.size() && token[e + 1] != '-') return false;
    out = token[0] == '-' ? -0.0 : 0.0;
  } else if (error == std::errc()) {
    out = value;
  }
  return true;
}

// The number the parser read as `out`, checked for the one form it misreads.
[[gnu::always_inline]] inline bool checked_number(simdjson::ondemand::value& value, double& out) {
  const std::string_view token = value.raw_json_token();
  const size_t zero = !token.empty() && token[0] == '-' ? 1 : 0;
  if (token.size() > zero + 21 && token[zero] == '0' && token[zero + 1] == '.') [[unlikely]] {
    return reread_long_fraction(token, out);
  }
  return true;
}

// A non-finite token in floating-point data; out of line, as numbers are the rule.
[[gnu::cold, gnu::noinline]] inline bool read_non_finite(simdjson::ondemand::value& value,
                                                         double& out) {
  return non_finite_value(token_text(value), out);
}

// The double that floating-point data reads from `value`: a number to the nearest double, or a
// non-finite token.
[[gnu::always_inline]] inline bool read_floating(simdjson::ondemand::value& value, double& out) {
  if (value.get_double().get(out) == simdjson::SUCCESS) [[likely]] {
    return checked_number(value, out);
  }
  return read_non_finite(value, out);
}

// An FP16 element: the nearest half of the number as written, stored as its float.
[[gnu::noinline]] inline bool read_half(simdjson::ondemand::value& value, unsigned char* out) {
  double d = 0.0;
  if (!read_floating(value, d)) return false;
  // The nearest double may lie exactly halfway between two halves where the decimal did not.
  const int side = is_half_tie(d) ? compare_magnitude(token_text(value), d) : 0;
  const float f = half_to_float(nearest_half(d, side));
  if (std::isinf(f) && !std::isinf(d)) return false;
  std::memcpy(out, &f, sizeof f);
  return true;
}

}  // namespace json_element_detail

// Stores `value` (any JSON value but an array) as an element of `dtype` at `out`, which holds
// elem_size(decoded_type(dtype)) zero bytes: BOOL takes true or false, the integer datatypes
// integer literals (no fraction, no exponent) within their range. FP16, FP32 and FP64 take
// numbers that stay finite in their precision, FP16 and FP32 rounding from the nearest double
// (FP16 to the nearest half of the decimal itself, stored as its float), and null, NaN,
// Infinity and -Infinity. False, with nothing stored, for any other value.
inline bool read_element(zyvo::rt::DataType dtype, simdjson::ondemand::value& value,
                         unsigned char* out) {
  using zyvo::rt::DataType;
  switch (dtype) {
    case DataType::BOOL: {
      bool b = false;
      if (value.get_bool().get(b) != simdjson::SUCCESS) return false;
      out[0] = b ? 1 : 0;
      return true;
    }
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
    case DataType::INT64: {
      int64_t i = 0;
      if (value.get_int64().get(i) != simdjson::SUCCESS || !integer_fits(dtype, i)) return false;
      std::memcpy(out, &i, zyvo::rt::elem_size(dtype));  // the low bytes: little-endian
      return true;
    }
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
    case DataType::UINT64: {
      uint64_t u = 0;
      if (value.get_uint64().get(u) != simdjson::SUCCESS || !integer_fits(dtype, u)) return false;
      std::memcpy(out, &u, zyvo::rt::elem_size(dtype));
      return true;
    }
    case DataType::FLOAT32: {
      double d = 0.0;
      if (!json_element_detail::read_floating(value, d)) return false;
      const float f = static_cast<float>(d);
      if (std::isinf(f) && !std::isinf(d)) return false;
      std::memcpy(out, &f, sizeof f);
      return true;
    }
    case DataType::FLOAT64: {
      double d = 0.0;
      if (!json_element_detail::read_floating(value, d)) return false;
      std::memcpy(out, &d, sizeof d);
      return true;
    }
    case DataType::FLOAT16:
      return json_element_detail::read_half(value, out);
    default:
      return false;
  }
}

// What `value` (of JSON type `type`, not an array; nullopt for a token that begins no JSON value)
// is, for a refusal: "a string", "an object", or the literal as written (a number longer than
// 32 characters cut there, with "..."; NaN, Infinity and -Infinity as they are). False when the
// value is not well-formed JSON (the parser's first pass lets malformed literals by).
inline bool describe_value(simdjson::ondemand::value& value,
                           std::optional<simdjson::ondemand::json_type> type, std::string& found) {
  namespace od = simdjson::ondemand;
  constexpr size_t kShownCharacters = 32;
  const std::string_view token = json_element_detail::token_text(value);
  double unused = 0.0;
  if (token != "null" && json_element_detail::non_finite_value(token, unused)) {
    found = token;
    return true;
  }
  if (!type) return false;
  switch (*type) {
    case od::json_type::string:
      found = "a string";
      return true;
    case od::json_type::object:
      found = "an object";
      return true;
    case od::json_type::boolean:
    case od::json_type::null:
      found = token;
      return token == "true" || token == "false" || token == "null";
    case od::json_type::number:
      if (!json_element_detail::is_json_number(token)) return false;
      found = token.substr(0, kShownCharacters);
      if (token.size() > kShownCharacters) found += "...";
      return true;
    default:
      return false;
  }
}

}  // namespace zyvo_server::impl
