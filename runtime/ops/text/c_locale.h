// Byte classes of the "C" locale that the text operators share: six whitespace bytes, case only
// for the 26 ASCII letters, every byte of 0x80 and above in no class; and the words of a text,
// its runs of bytes that are not whitespace. Pure inline functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zyvo::rt::impl {

inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline char to_c_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline void lowercase_in_place(std::string& s) {
  for (char& c : s) c = to_c_lower(c);
}

// The bytes of `s` lower-cased into `out`, which holds s.size() bytes.
inline void lowercase_into(std::string_view s, char* out) {
  for (size_t i = 0; i < s.size(); ++i) out[i] = to_c_lower(s[i]);
}

// s with every upper-case ASCII letter replaced by its lower-case form.
inline std::string str_lowercase(std::string_view s) {
  std::string out(s);
  lowercase_in_place(out);
  return out;
}

// Calls fn(word) for each run of bytes of `text` that are not whitespace, in order: leading,
// trailing and repeated whitespace make no empty word.
template <typename Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    while (p < n && is_c_space(text[p])) ++p;
    const size_t start = p;
    while (p < n && !is_c_space(text[p])) ++p;
    if (p > start) fn(text.substr(start, p - start));
  }
}

}  // namespace zyvo::rt::impl
