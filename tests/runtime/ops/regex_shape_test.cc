// The shape of a regular expression that the load counts its scans by: which patterns give each
// match within a byte of where their search stopped, and a bound of their programs' size that
// follows what RE2 compiles.
#include "runtime/ops/regex_shape.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace zyvo::rt::impl {
namespace regex_shape_test {
namespace {

TEST(RegexShape, SequencesOfSingleAtomsAreLinearAndCountedRepeatsUnrolled) {
  const struct {
    const char* pattern;
    bool linear;
    uint64_t size;
  } cases[] = {
      {"\\s+", true, 3},           {"\\b\\w\\w+\\b", true, 9},
      {"[^a-z]+", true, 7},        {"[]|(]+", true, 6},
      {"[[:alpha:]|]*", true, 13}, {"(?i)[a-z]+", true, 10},
      {"\\Q(a|b)\\E+", true, 10},  {"a{1000}", true, 1007},
      {"\\d{4}-\\d{2}", true, 23}, {"x{2,}", true, 8},
      {"a{,5}", true, 5},  // not a counted repeat: RE2 reads its bytes
      {"a*b|a", false, 5},         {"(a{30}|c)*b|a", false, 390},
      {"(?:ab)+", false, 7},       {"a+?", false, 3},
      {"a{2,3}?", false, 21},      {"((a{1000}){1000}){1000}", false, kMostRegexProgram},
  };
  for (const auto& c : cases) {
    const RegexShape shape = regex_shape(c.pattern);
    EXPECT_EQ(shape.linear, c.linear) << c.pattern;
    EXPECT_EQ(shape.size, c.size) << c.pattern;
    if (c.size == kMostRegexProgram) continue;
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    const re2::RE2 compiled(c.pattern, options);
    ASSERT_TRUE(compiled.ok()) << c.pattern;
    EXPECT_LE(static_cast<uint64_t>(compiled.ProgramSize()), 4 * shape.size + 16) << c.pattern;
  }
}

}  // namespace
}  // namespace regex_shape_test
}  // namespace zyvo::rt::impl
