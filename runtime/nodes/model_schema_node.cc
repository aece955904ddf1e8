/*
 * Cleans a model's input columns inside a value store, mapping each numeric cell to itself, a
 * replacement, a clamped value or NaN. ModelSchemaNode::execute picks one of two paths:
 * run_per_feature writes a value per feature, while the batch path fills one matrix under
 * batch_name, with a column per feature. Both paths bring numeric sources to dense FLOAT32 first,
 * check their shape, then pass single cells to apply_schema, which holds the domain and policy
 * logic. Text bypasses cleaning and is copied. follow_rows mirrors the same branches for row laws,
 * so a change to what execute writes must be matched there.
 */
#include "runtime/nodes/model_schema_node.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// For (0, 10], 0 is outside because the open low margin compares with >=, while 10 is inside. NaN
// fails both comparisons and would count as inside, so apply_schema must deal with NaN first.
bool inside(const DomainInterval& interval, float x) {
  const bool below = interval.lo_open ? interval.lo >= x : interval.lo > x;
  const bool above = interval.hi_open ? x >= interval.hi : x > interval.hi;
  return !below && !above;
}

// The legal point nearest to x over all intervals; the earliest interval wins a tie. NaN when
// no distance is finite.
float nearest_legal_point(const std::vector<DomainInterval>& intervals, float x) {
  float best = kInfinity;
  float result = kNaN;
  for (const DomainInterval& interval : intervals) {
    // An open margin moves one float inward, so the clamped result itself passes inside(): for [0,
    // 10) and x = 12 the candidate is about 9.999999, not 10.
    const float lo = interval.lo_open ? std::nextafter(interval.lo, kInfinity) : interval.lo;
    const float hi = interval.hi_open ? std::nextafter(interval.hi, -kInfinity) : interval.hi;
    float candidate;
    if (lo > hi) {
      candidate = (hi + lo) * 0.5f;  // no legal float, or margins given swapped
    } else if (lo > x) {
      candidate = lo;
    } else if (hi < x) {
      candidate = hi;
    } else {
      candidate = x;
    }
    const float distance = std::fabs(candidate - x);
    // Strict comparison keeps the earlier interval on a tie: with [0, 1] and [3, 4], x = 2 is 1
    // away from both and gives 1. An infinite distance never passes, which leaves NaN.
    if (distance < best) {
      best = distance;
      result = candidate;
    }
  }
  return result;
}

float handle_invalid(const SchemaFeature& feature, float x) {
  switch (feature.invalid_policy) {
    case INVALID_AS_IS:
      return x;
    case INVALID_AS_VALUE:
      return feature.invalid_replacement;
    default:  // INVALID_RETURN_INVALID, INVALID_AS_MISSING
      return kNaN;
  }
}

// A numeric source as FLOAT32 dense or inline data, converted when it is anything else.
const Tensor& as_float32(const Tensor& value, Tensor& converted) {
  // Callers index the data as rows x cols cells, so FLOAT32 in CSR form is converted too. The
  // result may refer to `converted`, which the caller must keep alive as long as it reads the
  // result.
  if (value.dtype == DataType::FLOAT32 && value.layout != TensorLayout::SPARSE_CSR) return value;
  converted = value.to_float32();
  return converted;
}

// Refuses a source the feature cannot read n rows of column `index` from.
void check_source(const SchemaFeature& feature, const Tensor& value, int n) {
  if (value.rows < n) {
    throw std::runtime_error("zyvo: feature '" + feature.name + "': source '" + feature.source +
                             "' has " + std::to_string(value.rows) + " rows, needs " +
                             std::to_string(n));
  }
  // The cleaning loops index raw memory without bounds checks, so this test must come before them.
  if (feature.index < 0 || feature.index >= value.cols) {
    throw std::runtime_error("zyvo: feature '" + feature.name + "': source '" + feature.source +
                             "' has " + std::to_string(value.cols) + " columns, needs column " +
                             std::to_string(feature.index));
  }
}

Tensor clean_column(const SchemaFeature& feature, const Tensor& value, int n) {
  check_source(feature, value, n);
  Tensor out = Tensor::uninitialized(DataType::FLOAT32, n, 1);
  const float* src = static_cast<const float*>(value.data());
  float* dst = static_cast<float*>(out.mutable_data());
  const size_t stride = static_cast<size_t>(value.cols);
  for (int r = 0; r < n; ++r) {
    // Row-major position, computed in size_t: with 4 columns and index 2, row 3 is read at 3 * 4 +
    // 2 = 14.
    dst[r] = apply_schema(feature, src[static_cast<size_t>(r) * stride + feature.index]);
  }
  return out;
}

void run_per_feature(const std::vector<SchemaFeature>& features, ValueStore& store, int n) {
  for (const SchemaFeature& feature : features) {
    // Looked up now: an earlier feature named like this source has replaced it.
    const Tensor& value = store.get(feature.source);
    if (value.dtype == DataType::STRING) {
      // Text is copied whole, so neither `index` nor n plays a part here.
      if (feature.name != feature.source) store.values[feature.name] = value;
      continue;
    }
    Tensor converted;
    // The column is finished before the store is touched, because the feature may bear its
    // source's name and the assignment would then replace the tensor being read.
    Tensor cleaned = clean_column(feature, as_float32(value, converted), n);
    store.values[feature.name] = std::move(cleaned);
  }
}

}  // namespace

// Order matters: missing is decided first, then the domain's own test. Replacements are returned
// as they are, without being checked against the domain.
float apply_schema(const SchemaFeature& feature, float x) {
  const CompiledDomain& domain = feature.domain;
  const bool missing =
      std::isnan(x) || (domain.kind == DomainKind::DISCRETE && domain.missing_values.count(x) > 0);
  if (missing) {
    if (feature.missing_policy == MISSING_AS_VALUE) return feature.missing_replacement;
    // With INVALID_AS_IS this hands x back: a listed missing value such as -999 stays -999, and
    // NaN stays NaN.
    if (feature.missing_policy == MISSING_AS_INVALID) return handle_invalid(feature, x);
    return kNaN;
  }
  if (domain.kind == DomainKind::DISCRETE) {
    // An empty valid set means no whitelist: with valid {} and invalid {9}, 3 passes and 9 is
    // invalid. With valid {1, 2}, 3 is invalid although no set lists it.
    const bool invalid = domain.invalid_values.count(x) > 0 ||
                         (!domain.valid_values.empty() && domain.valid_values.count(x) == 0);
    return invalid ? handle_invalid(feature, x) : x;
  }
  if (domain.kind == DomainKind::CONTINUOUS) {
    if (domain.intervals.empty()) return x;
    for (const DomainInterval& interval : domain.intervals) {
      if (inside(interval, x)) return x;
    }
    // Values outside the intervals follow the outlier policy, never the invalid one. For [0, 10]
    // and x = 12, the results are NaN as missing, 10 as extreme and 12 as is.
    if (feature.outlier_policy == OUTLIER_AS_MISSING) return kNaN;
    if (feature.outlier_policy == OUTLIER_AS_EXTREME) {
      return nearest_legal_point(domain.intervals, x);
    }
    return x;
  }
  return x;
}

Status ModelSchemaNode::execute(ValueStore& store, int n) const {
  if (features.empty()) return Status();
  if (!batch_mode) {
    run_per_feature(features, store, n);
    return Status();
  }
  const Tensor& source = store.get(features.front().source);
  if (source.dtype == DataType::STRING) {
    // Text is never cleaned: the features are copies, and the nodes rewired to the batch value
    // read the source text itself instead of failing to find it.
    Tensor text = source;
    // The copy above is taken before this call changes the store, so the reference `source` is not
    // needed afterwards.
    run_per_feature(features, store, n);
    store.values.insert_or_assign(batch_name, std::move(text));
    return Status();
  }
  Tensor converted;
  const Tensor& value = as_float32(source, converted);
  // All features are checked before anything is stored, so a failure here leaves the store
  // unchanged. In per-feature mode, features cleaned before the failing one have already been
  // written.
  for (const SchemaFeature& feature : features) check_source(feature, value, n);

  const int width = static_cast<int>(features.size());
  Tensor out = Tensor::uninitialized(DataType::FLOAT32, n, width);
  const float* src = static_cast<const float*>(value.data());
  float* dst = static_cast<float*>(out.mutable_data());
  const size_t stride = static_cast<size_t>(value.cols);
  for (int r = 0; r < n; ++r) {
    const float* row = src + static_cast<size_t>(r) * stride;
    float* out_row = dst + static_cast<size_t>(r) * width;
    for (int j = 0; j < width; ++j) out_row[j] = apply_schema(features[j], row[features[j].index]);
  }
  store.values[batch_name] = std::move(out);
  return Status();
}

void ModelSchemaNode::follow_rows(RowLawScope& scope) {
  if (features.empty()) return;
  // Only a per-row law carries over; an absent law or one of another kind becomes unknown.
  auto law_of = [&scope](const std::string& source) {
    const std::optional<RowLaw> law = scope.find(source);
    return law && law->is_per_row() ? RowLaw::per_row() : RowLaw::unknown();
  };
  if (!batch_mode) {
    // Set in processing order, so a feature that reads an earlier feature's name gets the law of
    // the replaced value, as in run_per_feature.
    for (const SchemaFeature& feature : features) scope.set(feature.name, law_of(feature.source));
    return;
  }
  const RowLaw law = law_of(features.front().source);
  // A text source writes the features too.
  for (const SchemaFeature& feature : features) scope.write(feature.name, maybe_unwritten(law));
  // Both batch branches of execute write this value, so its law needs no maybe_unwritten.
  scope.set(batch_name, law);
}

}  // namespace zyvo::rt::impl
