// What the searches of a text operator's regular expression may cost, judged from the pattern's
// text before it runs: a bound of its program's size and whether each search ends within a byte
// of its match. Pure; used by the load's count of the regex operators' runs (text_work_rules.cc).
#pragma once

#include <cstdint>
#include <string_view>

namespace zyvo::rt::impl {

// The most instructions a pattern's program is counted at: RE2 refuses larger programs.
inline constexpr uint64_t kMostRegexProgram = uint64_t{1} << 20;

struct RegexShape {
  // Its bytes with each counted repeat ("{n}", "{n,m}", "{n,}") unrolled: of its atom in a plain
  // sequence, of the whole pattern otherwise; at most kMostRegexProgram.
  uint64_t size = 1;
  // A sequence of single atoms (a byte, an escape, a class, '.', a \Q...\E run), each repeated
  // greedily at most, and zero-width assertions, after inline flags: each search ends within a
  // byte of its match, or fails for good. With alternatives, groups or lazy repeats a search may
  // scan the rest of its subject before it gives a short match ("a*b|a" over a run of a's scans to
  // the end for each 'a').
  bool linear = true;
};

RegexShape regex_shape(std::string_view pattern);

}  // namespace zyvo::rt::impl
