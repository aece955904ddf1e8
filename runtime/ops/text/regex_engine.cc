/*
 * Compiles a pattern with RE2 and walks its matches through a subject, then expands replacement
 * templates from the groups found. A pattern is first rewritten into RE2 syntax and compiled
 * twice, once with the usual match preference and once for the longest match. The scanner searches
 * with the first form and turns to the second only after an empty match, to look for a non-empty
 * one at the same place. Groups are views into the subject, so the subject must outlive them.
 */
#include "runtime/ops/text/regex_engine.h"

#include <re2/re2.h>

#include <array>
#include <utility>

namespace zyvo::rt::impl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pattern in RE2's syntax with the "C"-locale classes: RE2's own \s leaves out \v, and its
// '.' takes \r. Tracks bracket classes the way RE2 parses them (a ']' right after "[" or "[^" is
// a literal, "[:name:]" is a class inside a class), so every rewrite lands where it belongs.
std::string to_re2_syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  size_t class_body = 0;  // index of the first byte of the class's members
  const size_t n = pattern.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < n) {
      const char escaped = pattern[i + 1];
      // With no \E the literal run reaches the end of the pattern. i stops one short because the
      // loop adds 1: in \Qa.b\E. the run ends at index 6, so its inner dot stays literal and the
      // dot at 7 is rewritten.
      if (escaped == 'Q' && !in_class) {  // a literal run: copied untouched up to \E
        const size_t end = pattern.find("\\E", i + 2);
        const size_t stop = end == std::string_view::npos ? n : end + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop - 1;
      } else if (escaped == 's') {
        // Inside brackets the bare form joins the other members, so [\s,] becomes [[:space:],];
        // outside, it needs brackets of its own.
        out += in_class ? "[:space:]" : "[[:space:]]";
        ++i;
      } else if (escaped == 'S') {
        out += in_class ? "[:^space:]" : "[[:^space:]]";
        ++i;
      } else {
        out += c;
        out += escaped;
        ++i;
      }
      continue;
    }
    if (in_class) {
      // The named class is copied whole so that its own ']' does not end the outer class. Without
      // a closing ":]" the '[' is copied as an ordinary member.
      if (c == '[' && i + 1 < n && pattern[i + 1] == ':') {
        const size_t end = pattern.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(pattern.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']' && i != class_body) in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      size_t next = i + 1;
      if (next < n && pattern[next] == '^') {
        out += '^';
        ++next;
      }
      // The index after "[" or "[^" is kept so that a ']' there counts as a member: it is 1 for
      // []a] and 2 for [^]a].
      class_body = next;
      i = next - 1;
    } else if (c == '.') {
      out += "[^\\n\\r]";
    } else {
      out += c;
    }
  }
  return out;
}

// Submatch slots for one search: on the stack for the usual few groups.
class Submatches {
 public:
  explicit Submatches(int count) : count_(count) {
    // Ten inline slots hold the whole match and nine groups; a larger count moves to the heap, and
    // data() tells the two apart by whether heap_ is empty.
    if (count_ > static_cast<int>(inline_.size())) heap_.resize(static_cast<size_t>(count_));
  }
  re2::StringPiece* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  int count() const { return count_; }

 private:
  int count_;
  std::array<re2::StringPiece, 10> inline_{};
  std::vector<re2::StringPiece> heap_;
};

void fill_groups(Submatches& found, std::vector<std::string_view>& groups) {
  groups.resize(static_cast<size_t>(found.count()));
  const re2::StringPiece* spans = found.data();
  for (int g = 0; g < found.count(); ++g) {
    // A group that took no part in the match has null data and becomes an empty view, so callers
    // see it the same way as a group that matched empty text.
    groups[static_cast<size_t>(g)] = spans[g].data() == nullptr
                                         ? std::string_view()
                                         : std::string_view(spans[g].data(), spans[g].size());
  }
}

}  // namespace

RegexPattern::RegexPattern(std::unique_ptr<re2::RE2> first, std::unique_ptr<re2::RE2> longest)
    : first_(std::move(first)), longest_(std::move(longest)) {}

// Defined where RE2 is a complete type, which deleting the two compiled patterns requires.
RegexPattern::~RegexPattern() = default;

std::unique_ptr<RegexPattern> RegexPattern::compile(std::string_view pattern, std::string* error) {
  const std::string translated = to_re2_syntax(pattern);
  re2::RE2::Options options;
  // Latin-1 makes each byte one character, so a subject need not be valid UTF-8 and a match can
  // begin or end at any byte.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  options.set_log_errors(false);
  auto first = std::make_unique<re2::RE2>(translated, options);
  if (!first->ok()) {
    *error = first->error();
    return nullptr;
  }
  // Only the second compilation sees this flag; the first pattern was built before it changed.
  // *error is written only when a compilation fails.
  options.set_longest_match(true);
  auto longest = std::make_unique<re2::RE2>(translated, options);
  if (!longest->ok()) {
    *error = longest->error();
    return nullptr;
  }
  return std::unique_ptr<RegexPattern>(new RegexPattern(std::move(first), std::move(longest)));
}

int RegexPattern::group_count() const { return first_->NumberOfCapturingGroups(); }

MatchScanner::MatchScanner(const RegexPattern& pattern, std::string_view subject)
    : pattern_(pattern), subject_(subject) {}

bool MatchScanner::next(std::vector<std::string_view>& groups) {
  if (done_) return false;
  Submatches found(1 + pattern_.group_count());
  const re2::StringPiece text(subject_.data(), subject_.size());
  const size_t size = subject_.size();
  // Retrying at the same position with the longest form finds text that the first form passed
  // over. For a*? on "aa" the calls yield "", then "aa", then "" at the end. If the retry is empty
  // too, the position moves on one byte, without which the scan would repeat the same empty match.
  if (after_empty_) {
    after_empty_ = false;
    if (pattern_.longest_->Match(text, position_, size, re2::RE2::ANCHOR_START, found.data(),
                                 found.count()) &&
        !found.data()[0].empty()) {
      position_ += found.data()[0].size();
      fill_groups(found, groups);
      return true;
    }
    if (position_ >= size) {
      done_ = true;
      return false;
    }
    ++position_;
  }
  // The full text is passed with a start offset instead of a cut-off suffix, so ^ still means the
  // start of the subject and not the current position.
  if (!pattern_.first_->Match(text, position_, size, re2::RE2::UNANCHORED, found.data(),
                              found.count())) {
    done_ = true;
    return false;
  }
  const re2::StringPiece& whole = found.data()[0];
  // The search may skip bytes before the match, so its start is worked out from the pointers
  // rather than taken from position_.
  const size_t begin = static_cast<size_t>(whole.data() - subject_.data());
  after_empty_ = whole.empty();
  position_ = begin + whole.size();
  fill_groups(found, groups);
  return true;
}

bool expand_replacement(std::string_view replacement, std::string_view subject,
                        const std::vector<std::string_view>& groups, std::string* out,
                        size_t limit) {
  const std::string_view match = groups[0];
  // groups must not be empty, and groups[0] must point into this same subject, or the pointer
  // difference has no meaning. For match "bc" in "abcd" the bounds are 1 and 3, so $` gives "a"
  // and $' gives "d".
  const size_t match_begin = static_cast<size_t>(match.data() - subject.data());
  const size_t match_end = match_begin + match.size();
  const size_t n = replacement.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = replacement[i];
    if (c != '$' || i + 1 == n) {
      out->push_back(c);
      continue;
    }
    const char next = replacement[i + 1];
    if (next == '$') {
      out->push_back('$');
      ++i;
    } else if (next == '&') {
      out->append(match);
      ++i;
    } else if (next == '`') {
      out->append(subject.substr(0, match_begin));
      ++i;
    } else if (next == '\'') {
      out->append(subject.substr(match_end));
      ++i;
    } else if (is_digit(next)) {
      size_t group = static_cast<size_t>(next - '0');
      ++i;
      // A second digit is taken whenever there is one: $12 means group 12 and appends nothing if
      // that group does not exist, and $123 is group 12 followed by a literal 3.
      if (i + 1 < n && is_digit(replacement[i + 1])) {
        group = group * 10 + static_cast<size_t>(replacement[i + 1] - '0');
        ++i;
      }
      if (group < groups.size()) out->append(groups[group]);
    } else {
      out->push_back('$');  // the byte after it is copied on the next step
    }
    // The size compared includes whatever *out held on entry, and on false the partial expansion
    // stays in it.
    if (out->size() > limit) return false;
  }
  return true;
}

}  // namespace zyvo::rt::impl
