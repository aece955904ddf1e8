/*
 * Turns each schema feature into one or more flat records, with every margin, listed value and
 * replacement reduced to a float. compile_feature first fills a record with all that the feature's
 * columns share, the domain from build_domain included, then either appends it once or copies it
 * per index of a name range. For a range, the column check and the memory charge come before any
 * record is allocated, so an oversized request fails while it is still cheap.
 */
#include "runtime/loader/feature_compilation.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/scalar_values.h"

namespace zyvo::rt::impl {

namespace {

float float_of(const zyvo::Scalar& scalar) {
  const ScalarVal value = scalar_val(scalar);
  switch (value.kind) {
    case ScalarKind::BOOL:
      return value.b ? 1.0f : 0.0f;
    case ScalarKind::INT64:
      // Floats hold whole numbers exactly only up to 2^24, so 16777217 is read as 16777216.
      return static_cast<float>(value.i);
    case ScalarKind::FLOAT:
      return value.f;
    case ScalarKind::DOUBLE:
      return static_cast<float>(value.d);
    case ScalarKind::STRING:
      return std::numeric_limits<float>::quiet_NaN();
  }
  return 0.0f;
}

DomainInterval interval_of(const zyvo::Interval& interval) {
  DomainInterval out;
  out.lo = float_of(interval.left_margin());
  out.hi = float_of(interval.right_margin());
  switch (interval.closure()) {
    case zyvo::Interval::OPEN_CLOSED:
      out.lo_open = true;
      out.hi_open = false;
      break;
    case zyvo::Interval::CLOSED_OPEN:
      out.lo_open = false;
      out.hi_open = true;
      break;
    case zyvo::Interval::CLOSED_CLOSED:
      out.lo_open = false;
      out.hi_open = false;
      break;
    default:  // OPEN_OPEN, unspecified and unknown numbers
      out.lo_open = true;
      out.hi_open = true;
      break;
  }
  return out;
}

uint8_t policy_or_zero(int policy, int largest) {
  // With `largest` 2, the numbers 0, 1 and 2 are kept, while 3 and -1 become 0. Testing before the
  // cast keeps a number such as 257 from wrapping to 1 in eight bits.
  return policy >= 0 && policy <= largest ? static_cast<uint8_t>(policy) : 0;
}

// The decimal text of i, zeros put in front (of the minus sign too) up to `width` characters.
std::string index_text(int64_t i, int32_t width) {
  std::string text = std::to_string(i);
  // Width 4 turns 7 into "0007" and -5 into "00-5". Text already longer than the width is kept
  // whole, and a width of 0 or less pads nothing.
  if (width > 0 && static_cast<size_t>(width) > text.size()) {
    text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  }
  return text;
}

}  // namespace

CompiledDomain build_domain(const zyvo::ValueDomain& domain) {
  CompiledDomain out;
  // Returns without looking at the discrete part, so a continuous message with no intervals still
  // gives CONTINUOUS with an empty list.
  if (domain.has_continuous()) {
    out.kind = DomainKind::CONTINUOUS;
    out.intervals.reserve(static_cast<size_t>(domain.continuous().intervals_size()));
    for (const zyvo::Interval& interval : domain.continuous().intervals()) {
      out.intervals.push_back(interval_of(interval));
    }
    return out;
  }
  if (domain.has_discrete()) {
    out.kind = DomainKind::DISCRETE;
    for (const zyvo::DomainValue& value : domain.discrete().values()) {
      const float x = float_of(value.value());
      switch (value.property()) {
        case zyvo::DomainValue::INVALID:
          out.invalid_values.insert(x);
          break;
        case zyvo::DomainValue::MISSING:
          out.missing_values.insert(x);
          break;
        default:  // VALID and unknown numbers
          out.valid_values.insert(x);
          break;
      }
    }
  }
  return out;
}

void compile_feature(const zyvo::Feature& feature, std::vector<SchemaFeature>& out) {
  SchemaFeature common;
  common.source = feature.source();
  common.missing_policy = policy_or_zero(feature.missing_value_policy(), 2);
  common.invalid_policy = policy_or_zero(feature.invalid_value_policy(), 3);
  common.outlier_policy = policy_or_zero(feature.outlier_value_policy(), 2);
  common.missing_replacement = float_of(feature.missing_replacement_value());
  common.invalid_replacement = float_of(feature.invalid_replacement_value());
  if (feature.has_domain()) common.domain = build_domain(feature.domain());

  if (feature.naming_case() != zyvo::Feature::kRange) {
    common.name = feature.naming_case() == zyvo::Feature::kName ? feature.name() : std::string();
    common.index = feature.index();
    out.push_back(std::move(common));
    return;
  }

  const zyvo::NameRange& range = feature.range();
  const int64_t start = range.start();
  const int64_t end = range.end();
  // An empty or reversed range appends nothing. Past this point end - start is at least 1, which
  // the unsigned count and the last column rely on.
  if (start >= end) return;
  const std::string what = "feature range '" + range.prefix() + "'";
  const uint64_t count = static_cast<uint64_t>(end - start);
  // The last column read; a file of a few bytes must not ask for columns beyond 32 bits.
  const int64_t last_index = int64_t{feature.index()} + (end - 1 - start);
  // Index 2147483647 with a range of two names would end at column 2147483648 and is refused.
  // Checking the last column covers the whole range, so the narrowing cast in the loop below
  // cannot lose bits.
  if (last_index > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("zyvo: " + what + ": column " + std::to_string(last_index) +
                             " is beyond 32 bits");
  }
  // Records and names are memory the file does not carry: a range of a few bytes may ask for
  // billions of them, or for names of 2 GiB each.
  constexpr uint64_t kLongestIndexText = 11;  // "-2147483648"
  // An upper bound on one name's length: prefix "f" with width 3 counts 1 + max(3, 11) = 12 bytes.
  // A negative width counts as 0.
  const uint64_t longest_name =
      range.prefix().size() +
      std::max<uint64_t>(static_cast<uint64_t>(std::max(range.width(), 0)), kLongestIndexText);
  const uint64_t per_record = sizeof(SchemaFeature) + longest_name;  // below 2^33
  // Dividing first detects a product beyond 64 bits. It is then charged as the largest value,
  // where a wrapped product could look small.
  const uint64_t bytes = count > std::numeric_limits<uint64_t>::max() / per_record
                             ? std::numeric_limits<uint64_t>::max()
                             : count * per_record;
  // Must stay ahead of the reserve, which would otherwise request the memory before the allowance
  // is consulted.
  LoadLimits::charge_padding(what, bytes);

  out.reserve(out.size() + count);
  for (int64_t i = start; i < end; ++i) {
    SchemaFeature record = common;
    record.name = range.prefix() + index_text(i, range.width());
    // Prefix "x", width 2, range [8, 11) and index 4 give x08 at column 4, x09 at 5 and x10 at 6:
    // the column counts from the range's start, not from i.
    record.index = static_cast<int32_t>(int64_t{feature.index()} + (i - start));
    out.push_back(std::move(record));
  }
}

}  // namespace zyvo::rt::impl
