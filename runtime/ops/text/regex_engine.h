// Regular expressions of the text operators, on RE2: a pattern compiled with the "C"-locale byte
// classes, its matches walked left to right with the empty-match stepping rule, and the `$`
// expansion of replacement strings. Used by RegexReplace and RegexTokenizer, which compile one
// pattern per call. A compiled pattern is immutable and may be shared by threads; a MatchScanner
// belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zyvo::rt::impl {

// A pattern compiled for byte strings (Latin-1, one character per byte), case-sensitive. Its
// classes are those of the "C" locale: \s and \S with the six whitespace bytes (\v included), \d
// the digits, \w the ASCII letters, digits and '_'; no byte of 0x80 or above is in \s, \d or \w.
// '.' matches every byte but \n and \r. Backreferences and lookaround do not compile.
class RegexPattern {
 public:
  // The compiled pattern, or null with RE2's description of the fault in *error.
  static std::unique_ptr<RegexPattern> compile(std::string_view pattern, std::string* error);
  ~RegexPattern();
  RegexPattern(const RegexPattern&) = delete;
  RegexPattern& operator=(const RegexPattern&) = delete;

  // Capture groups of the pattern, group 0 (the whole match) not counted.
  int group_count() const;

 private:
  friend class MatchScanner;
  RegexPattern(std::unique_ptr<re2::RE2> first, std::unique_ptr<re2::RE2> longest);

  std::unique_ptr<re2::RE2> first_;  // leftmost-first matching, the pattern's own semantics
  std::unique_ptr<re2::RE2>
      longest_;  // leftmost-longest, for the non-empty retry after an empty match
};

// The matches of a pattern in one subject, left to right without overlap. After a non-empty match
// the next search starts where it ended. After an empty match at p the next match is the longest
// match anchored at p when that one is non-empty, else the result of a new search from p + 1; an
// empty match at the end of the subject ends the walk. `^`, `$` and \b see the whole subject.
// Borrows the pattern and the subject, which must outlive it.
class MatchScanner {
 public:
  MatchScanner(const RegexPattern& pattern, std::string_view subject);

  // The next match: groups[0] the whole match, groups[g] capture group g (an empty view with a
  // null data pointer when the group took no part). False when there is none.
  bool next(std::vector<std::string_view>& groups);

 private:
  const RegexPattern& pattern_;
  std::string_view subject_;
  size_t position_ = 0;
  bool after_empty_ = false;
  bool done_ = false;
};

// Appends `replacement` expanded for one match of a subject to *out: "$$" gives '$', "$&" the
// match, "$`" the text before it, "$'" the text after it, '$' with one or two digits the capture
// group of that number (two when the second character is a digit; nothing for a group beyond the
// pattern's or one that took no part); any other '$' and every other byte are copied. Stops and
// returns false as soon as *out holds more than `limit` bytes (it may then hold up to one span
// of the subject more).
bool expand_replacement(std::string_view replacement, std::string_view subject,
                        const std::vector<std::string_view>& groups, std::string* out,
                        size_t limit);

}  // namespace zyvo::rt::impl
