/*
 * Both functions append to the caller's string and keep what it already holds, so a body can be
 * built up by successive calls.
 */
#include "server/protocol/json_text.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zyvo_server::impl {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          out.append(escaped, sizeof escaped);
        } else {
          out += ch;
        }
      }
    }
  }
  out += '"';
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The library's own formatter (Grisu2 and its layout rules), as its serializer calls it.
  std::array<char, 64> digits;
  // The formatter needs a finite value, hence the check above, and writes no terminating zero, so
  // the returned end gives the length.
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<size_t>(end - digits.data()));
}

}  // namespace zyvo_server::impl
