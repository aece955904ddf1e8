/*
 * Checks how a feature message expands into flat schema records and how its value domain is
 * compiled. A range yields one record per number from start up to but not including end, with a
 * padded name and its own column, and the other settings are repeated in each record. Domains are
 * checked both inside a feature and through build_domain alone. Refusals arrive as
 * std::runtime_error, which compile_error turns into text so that tables of cases can compare
 * whole messages.
 */
#include "runtime/loader/feature_compilation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/test_messages.h"

namespace feature_compilation_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using zyvo::rt::impl::CompiledDomain;
using zyvo::rt::impl::DomainKind;
using zyvo::rt::impl::SchemaFeature;

std::vector<SchemaFeature> compile(const std::string& text) {
  std::vector<SchemaFeature> out;
  zyvo::rt::impl::compile_feature(parse_text<zyvo::Feature>(text), out);
  return out;
}

// Other exception types pass through and fail the calling test; the marker at the end means that
// no error was raised.
std::string compile_error(const std::string& text) {
  try {
    compile(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(compiled)";
}

TEST(CompileFeatureTest, NamesAndColumnsOfRanges) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<int32_t> indices;
  };
  // Width pads with zeros on the left of the whole number, sign included: -5 at width 4 becomes
  // "00-5". Columns count from index by position, not from start, so start 2 with index 10 gives
  // x2 at 10 and x3 at 11. A range whose end is not above its start yields no records, and a
  // feature without a range yields one, even when it has no name.
  const Case cases[] = {
      {"range { prefix: 'f' start: 0 end: 3 width: 2 }", {"f00", "f01", "f02"}, {0, 1, 2}},
      {"range { prefix: 'f' start: 0 end: 3 width: 1 }", {"f0", "f1", "f2"}, {0, 1, 2}},
      {"range { prefix: 'f' start: -5 end: -4 width: 4 }", {"f00-5"}, {0}},
      {"range { prefix: 'f' start: -5 end: -4 width: 3 }", {"f0-5"}, {0}},
      {"range { prefix: 'x' start: 2 end: 4 } index: 10", {"x2", "x3"}, {10, 11}},
      {"range { prefix: 'x' start: 4 end: 4 }", {}, {}},
      {"range { prefix: 'x' start: 5 end: 4 }", {}, {}},
      {"name: 'age' index: 7", {"age"}, {7}},
      {"index: 3", {""}, {3}},
      // Columns may start below zero and still end within 32 bits.
      {"range { prefix: 'n' start: 0 end: 2 } index: -2147483648",
       {"n0", "n1"},
       {-2147483647 - 1, -2147483647}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    std::vector<int32_t> indices;
    for (const SchemaFeature& f : compile(c.text)) {
      names.push_back(f.name);
      indices.push_back(f.index);
    }
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(indices, c.indices) << c.text;
  }
}

TEST(CompileFeatureTest, EveryRecordCarriesTheCommonFields) {
  const auto records = compile(R"pb(
    range { prefix: "v" start: 0 end: 2 }
    source: "raw"
    missing_value_policy: MISSING_AS_VALUE
    missing_replacement_value { int_value: 4 }
    invalid_value_policy: INVALID_AS_VALUE
    invalid_replacement_value { string_value: "x" }
    outlier_value_policy: OUTLIER_AS_EXTREME
    domain { continuous { intervals { closure: CLOSED_OPEN right_margin { double_value: 2 } } } }
  )pb");
  ASSERT_EQ(records.size(), 2u);
  for (const SchemaFeature& f : records) {
    EXPECT_EQ(f.source, "raw");
    // Policies are kept as plain integers, and the integer replacement 4 becomes a float.
    EXPECT_EQ(f.missing_policy, 1);
    EXPECT_EQ(f.missing_replacement, 4.0f);
    EXPECT_EQ(f.invalid_policy, 3);
    // Text has no numeric value and becomes NaN, which is unequal even to itself, hence isnan
    // instead of a comparison.
    EXPECT_TRUE(std::isnan(f.invalid_replacement));
    EXPECT_EQ(f.outlier_policy, 2);
    ASSERT_EQ(f.domain.kind, DomainKind::CONTINUOUS);
    ASSERT_EQ(f.domain.intervals.size(), 1u);
    EXPECT_EQ(f.domain.intervals[0].lo, 0.0f);  // an unset margin is 0, not unbounded
    EXPECT_EQ(f.domain.intervals[0].hi, 2.0f);
    // CLOSED_OPEN makes this the interval [0, 2): 0 belongs to it and 2 does not.
    EXPECT_FALSE(f.domain.intervals[0].lo_open);
    EXPECT_TRUE(f.domain.intervals[0].hi_open);
  }
}

TEST(CompileFeatureTest, UnknownPolicyNumbersBecomeZero) {
  // Numbers above and below the known policies are both tried, and a feature without a domain gets
  // the kind NONE.
  const auto records =
      compile("name: 'a' missing_value_policy: 7 invalid_value_policy: 9 outlier_value_policy: -1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].missing_policy, 0);
  EXPECT_EQ(records[0].invalid_policy, 0);
  EXPECT_EQ(records[0].outlier_policy, 0);
  EXPECT_EQ(records[0].domain.kind, DomainKind::NONE);
}

TEST(CompileFeatureTest, RangesAskingForFarMoreThanTheFileCarriesAreRefused) {
  // This object is not passed to any call: it takes effect by being alive, so it must be declared
  // before the compiles and stay in scope. The 1050176 in the messages equals 16 x 100 + 1048576.
  const zyvo::rt::impl::LoadLimits limits(100);
  struct Case {
    std::string text;
    std::string error;
  };
  // The first range asks for 4,000,000,000 names, a count beyond 32 bits, though its last column,
  // 1852516351, would fit. The second asks for just two names, but of two billion characters each.
  // The third is small, yet its last column is 2147483646 + 2 = 2147483648, one more than a signed
  // 32-bit integer holds.
  const Case cases[] = {
      {"range { prefix: 'f' start: -2000000000 end: 2000000000 } index: -2147483648",
       "zyvo: feature range 'f': the model file declares far more data than it carries (padding "
       "beyond 1050176 bytes)"},
      {"range { prefix: 'f' start: 0 end: 2 width: 2000000000 }",
       "zyvo: feature range 'f': the model file declares far more data than it carries (padding "
       "beyond 1050176 bytes)"},
      {"range { prefix: 'f' start: 0 end: 3 } index: 2147483646",
       "zyvo: feature range 'f': column 2147483648 is beyond 32 bits"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.text), c.error) << c.text;
  // Within the allowance a range compiles, and charges it.
  EXPECT_EQ(compile("range { prefix: 'f' start: 0 end: 1000 }").size(), 1000u);
}

CompiledDomain domain(const std::string& text) {
  return zyvo::rt::impl::build_domain(parse_text<zyvo::ValueDomain>(text));
}

TEST(BuildDomainTest, ClosuresAndMargins) {
  struct Case {
    std::string closure;
    bool lo_open;
    bool hi_open;
  };
  // An unspecified closure and the number 9 both leave the two ends open.
  const Case cases[] = {{"OPEN_OPEN", true, true},           {"OPEN_CLOSED", true, false},
                        {"CLOSED_OPEN", false, true},        {"CLOSED_CLOSED", false, false},
                        {"CLOSURE_UNSPECIFIED", true, true}, {"9", true, true}};
  for (const Case& c : cases) {
    // The margins also show the conversion of other scalar types: true becomes 1, and text becomes
    // NaN.
    const CompiledDomain d = domain("continuous { intervals { closure: " + c.closure +
                                    " left_margin { bool_value: true } right_margin { "
                                    "string_value: 'x' } } }");
    ASSERT_EQ(d.intervals.size(), 1u) << c.closure;
    EXPECT_EQ(d.intervals[0].lo_open, c.lo_open) << c.closure;
    EXPECT_EQ(d.intervals[0].hi_open, c.hi_open) << c.closure;
    EXPECT_EQ(d.intervals[0].lo, 1.0f);
    EXPECT_TRUE(std::isnan(d.intervals[0].hi));
  }
}

TEST(BuildDomainTest, ContinuousDecidesOverDiscreteAndSetsAreFilledByProperty) {
  // An empty continuous part still decides the kind, and the discrete value 1 is dropped.
  const CompiledDomain both =
      domain("continuous { } discrete { values { value { double_value: 1 } } }");
  EXPECT_EQ(both.kind, DomainKind::CONTINUOUS);
  EXPECT_TRUE(both.intervals.empty());
  EXPECT_TRUE(both.valid_values.empty());

  // A value without a property, or with the number 7, counts as valid. The value 1 is listed three
  // times, twice as valid and once as invalid, so it ends up once in each of those sets: neither
  // listing cancels the other.
  const CompiledDomain d = domain(R"pb(
    discrete {
      values { value { int_value: 1 } }
      values { value { float_value: 2 } property: 7 }
      values { value { double_value: -0.0 } property: INVALID }
      values { value { int_value: 1 } property: INVALID }
      values { value { int_value: -999 } property: MISSING }
      values { value { int_value: 1 } }
    }
  )pb");
  EXPECT_EQ(d.kind, DomainKind::DISCRETE);
  // The matcher ignores order but also checks the size, so a second 1 would fail it.
  EXPECT_THAT(d.valid_values, UnorderedElementsAre(1.0f, 2.0f));
  EXPECT_THAT(d.invalid_values, UnorderedElementsAre(0.0f, 1.0f));
  EXPECT_THAT(d.missing_values, ElementsAre(-999.0f));
  EXPECT_EQ(d.invalid_values.count(0.0f), 1u);  // -0 and 0 are one member
  EXPECT_EQ(domain("").kind, DomainKind::NONE);
}

}  // namespace
}  // namespace feature_compilation_test
