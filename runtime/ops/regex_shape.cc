#include "runtime/ops/regex_shape.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "runtime/core/tensor_size.h"

namespace zyvo::rt::impl {
namespace {

// The index past the bracket class opening at `open`: a ']' right after "[" or "[^" is a member,
// "[:name:]" a class inside it, an escape takes the byte after it.
size_t class_end(std::string_view p, size_t open) {
  size_t i = open + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t end = p.find(":]", i + 2);
      i = end == std::string_view::npos ? i + 1 : end + 2;
    } else {
      ++i;
    }
  }
  return std::min(i + 1, p.size());
}

// The index past the escape at `at`: "\Q...\E" up to its end, "\x{..}", "\p{..}" and "\P{..}"
// up to their brace.
size_t escape_end(std::string_view p, size_t at) {
  if (at + 1 >= p.size()) return p.size();
  const char kind = p[at + 1];
  if (kind == 'Q') {
    const size_t end = p.find("\\E", at + 2);
    return end == std::string_view::npos ? p.size() : end + 2;
  }
  if ((kind == 'x' || kind == 'p' || kind == 'P') && at + 2 < p.size() && p[at + 2] == '{') {
    const size_t end = p.find('}', at + 3);
    return end == std::string_view::npos ? p.size() : end + 1;
  }
  return at + 2;
}

// A counted repeat "{n}", "{n,}" or "{n,m}" at `open`: its most (n + 1 for "{n,}") and the index
// past it; none (RE2 then reads the brace as a byte) gives 0.
uint64_t counted_repeat(std::string_view p, size_t open, size_t* end) {
  const auto number = [&](size_t& i) {
    uint64_t value = 0;
    const size_t start = i;
    while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])) && i - start < 8) {
      value = value * 10 + static_cast<uint64_t>(p[i] - '0');
      ++i;
    }
    return i > start ? value : UINT64_MAX;
  };
  size_t i = open + 1;
  const uint64_t least = number(i);
  if (least == UINT64_MAX) return 0;
  uint64_t most = least;
  if (i < p.size() && p[i] == ',') {
    ++i;
    const uint64_t bound = number(i);
    most = bound == UINT64_MAX ? least + 1 : bound;
  }
  if (i >= p.size() || p[i] != '}') return 0;
  *end = i + 1;
  return std::max<uint64_t>(most, 1);
}

}  // namespace

RegexShape regex_shape(std::string_view p) {
  RegexShape shape;
  size_t i = 0;
  // Inline flags at the start: "(?i)", "(?s)" ...
  while (i + 2 < p.size() && p[i] == '(' && p[i + 1] == '?') {
    size_t j = i + 2;
    while (j < p.size() && std::isalpha(static_cast<unsigned char>(p[j]))) ++j;
    if (j >= p.size() || p[j] != ')') break;
    i = j + 1;
  }
  uint64_t sequence = p.size();  // the bytes of a plain sequence, its counted atoms unrolled
  uint64_t product = 1;          // the counted repeats' most, multiplied
  size_t atom = 0;               // the bytes of the last atom
  while (i < p.size()) {
    const char c = p[i];
    size_t next = i + 1;
    if (c == '\\') {
      next = escape_end(p, i);
      atom = next - i;
    } else if (c == '[') {
      next = class_end(p, i);
      atom = next - i;
    } else if (c == '(' || c == ')' || c == '|') {
      shape.linear = false;
      atom = 0;
    } else if (c == '*' || c == '+' || c == '?') {
      if (next < p.size() && p[next] == '?') {
        shape.linear = false;
        ++next;
      }
    } else if (uint64_t most = c == '{' ? counted_repeat(p, i, &next) : 0; most > 0) {
      sequence = saturating_add(sequence, saturating_mul(atom, most));
      product = saturating_mul(product, most);
      if (next < p.size() && p[next] == '?') {
        shape.linear = false;
        ++next;
      }
    } else {
      atom = 1;  // a byte, '.', '^', '$', or a brace that counts nothing
    }
    i = next;
  }
  const uint64_t size = shape.linear ? sequence : saturating_mul(p.size(), product);
  shape.size = std::clamp<uint64_t>(size, 1, kMostRegexProgram);
  return shape;
}

}  // namespace zyvo::rt::impl
