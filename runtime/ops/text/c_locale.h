// Byte classes of the "C" locale that the text operators share: six whitespace bytes, case only
// for the 26 ASCII letters, every byte of 0x80 and above in no class. Pure inline functions.
#pragma once

#include <string>
#include <string_view>

namespace zyvo::rt::impl {

inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline void lowercase_in_place(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// s with every upper-case ASCII letter replaced by its lower-case form.
inline std::string str_lowercase(std::string_view s) {
  std::string out(s);
  lowercase_in_place(out);
  return out;
}

}  // namespace zyvo::rt::impl
