// NormContinuous, NormDiscrete and MapValues: element-by-element derived fields. Point runs are
// clipped to the points that have both an orig and a norm value; a key without a value maps to
// the default value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/category_tables.h"
#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kNormContinuous = "zyvo.feature/NormContinuous";
constexpr std::string_view kNormDiscrete = "zyvo.feature/NormDiscrete";
constexpr std::string_view kMapValues = "zyvo.feature/MapValues";

// Kept in double for interpolate; the float operators narrow it where they use it as a default.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// x mapped through the points orig[run] -> norm[run] (run.width() >= 2): linear between
// neighbouring points, the end points' values (clamp) or NaN at and beyond the ends.
double interpolate(double x, const Parameter<double>& orig, const Parameter<double>& norm,
                   const Run& run, bool clamp) {
  // A run is half open, so its last point is at end - 1.
  const int64_t first = run.begin;
  const int64_t last = run.end - 1;
  // Both end tests come before the search, which relies on x lying strictly between the end
  // points. A NaN x fails both comparisons and goes on.
  if (x <= orig[first]) return clamp ? norm[first] : kNaN;
  if (x >= orig[last]) return clamp ? norm[last] : kNaN;
  // orig[lo] <= x < orig[hi] for ascending points; a NaN x ends in the last segment.
  int64_t lo = first;
  int64_t hi = last;
  // Bisection down to two neighbouring points. For points 0, 10, 20, 40 and x = 15, mid 1 moves lo
  // to 1, mid 2 moves hi to 2, and the segment is 10 to 20.
  while (hi - lo > 1) {
    const int64_t mid = (lo + hi) / 2;
    if (x < orig[mid]) {
      hi = mid;
    } else {
      // Equality moves lo, so x on a repeated point ends with lo at the last of the repeats and
      // orig[hi] strictly above x. For ascending points the width divided by below is therefore
      // never zero.
      lo = mid;
    }
  }
  // The fraction of the segment that x has covered: 15 between 10 and 20 gives 0.5, and norm
  // values 1 and 3 then give 0.5 * 2 + 1 = 2. A NaN x makes t, and so the result, NaN.
  const double t = (x - orig[lo]) / (orig[hi] - orig[lo]);
  return std::fma(t, norm[hi] - norm[lo], norm[lo]);
}

}  // namespace

Status op_norm_continuous(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& value = store.get(inputs[0]);
  const Parameter<double> orig(resolve_t(store, inputs, 1, attrs, "orig_points"));
  const Parameter<double> norm(resolve_t(store, inputs, 2, attrs, "norm_points"));
  // If either table is absent the operator returns OK here, before any output is stored.
  if (!orig.present() || !norm.present()) return Status();
  const Offsets offsets(resolve_t(store, inputs, 3, attrs, "point_offsets"));
  const Parameter<double> x(&value);
  if (Status s = require_whole_input(kNormContinuous, inputs[0], value, x, n_rows); !s.ok())
    return s;

  const int64_t in_width = value.cols;
  // Offsets are boundaries, so n + 1 of them describe n columns; fewer than two leave the input's
  // own width. Four offsets over a five-column input give a three-column output, and the last two
  // input columns are not read.
  const int64_t width = offsets.size() >= 2 ? offsets.size() - 1 : in_width;
  // More columns than the input has would make the index i * in_width + j run into the next row.
  if (width > in_width) {
    return op_error(kNormContinuous, "point_offsets describe " + std::to_string(width) +
                                         " columns, input '" + inputs[0] + "' has " +
                                         std::to_string(in_width));
  }
  // A point is a pair: positions past the shorter of the two tables have none.
  const int64_t points = orig.size() < norm.size() ? orig.size() : norm.size();
  // Every text other than "as_extreme_values" selects NaN at and beyond the end points.
  const bool clamp = attr_s(attrs, "outlier_treatment", "as_extreme_values") == "as_extreme_values";

  Tensor result(n_rows, static_cast<int>(width), 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int64_t j = 0; j < width; ++j) {
    // The run depends only on the column, so columns form the outer loop and each run is looked up
    // once.
    const Run run = column_run(offsets, static_cast<int>(j), points);
    for (int64_t i = 0; i < n_rows; ++i) {
      const double v = x[i * in_width + j];
      // A column with an empty run keeps its values.
      double mapped = v;
      if (run.width() == 1) {
        // One point has no segment to interpolate over, so its norm value goes to every row, even
        // where the input is NaN.
        mapped = norm[run.begin];
      } else if (run.width() > 1) {
        mapped = interpolate(v, orig, norm, run, clamp);
      }
      // The output may be narrower than the input, hence a different stride from the read above.
      // The arithmetic stays in double until this narrowing.
      out[i * width + j] = static_cast<float>(mapped);
    }
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

Status op_norm_discrete(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& value = store.get(inputs[0]);
  if (Status s = require_rows(kNormDiscrete, inputs[0], value, n_rows); !s.ok()) return s;
  const AttrVal* wanted = attr_of_kind(attrs, "value", AttrKind::FLOAT);
  // Narrowed to float so that it can equal float elements: 0.1 as a double differs from 0.1f.
  const float target = wanted != nullptr ? static_cast<float>(wanted->f) : 0.0f;
  const float missing = float_or_int_setting(attrs, "map_missing_to", static_cast<float>(kNaN));

  const Float32Elements x(value);
  const int64_t count = int64_t{n_rows} * x.cols();
  Tensor result(n_rows, x.cols(), 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int64_t e = 0; e < count; ++e) {
    const float v = x.data()[e];
    // NaN is tested first because it equals no target and would otherwise come out as 0.
    out[e] = std::isnan(v) ? missing : (v == target ? 1.0f : 0.0f);
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

Status op_map_values(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& value = store.get(inputs[0]);
  const Parameter<float> keys(resolve_t(store, inputs, 1, attrs, "keys"));
  const Parameter<float> values(resolve_t(store, inputs, 2, attrs, "values"));
  if (!keys.present() || !values.present()) return Status();
  if (Status s = require_rows(kMapValues, inputs[0], value, n_rows); !s.ok()) return s;
  const float default_value =
      float_or_int_setting(attrs, "default_value", static_cast<float>(kNaN));
  const float missing = float_or_int_setting(attrs, "map_missing_to", static_cast<float>(kNaN));

  const Float32Elements x(value);
  const int64_t count = int64_t{n_rows} * x.cols();
  Tensor result(n_rows, x.cols(), 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int64_t e = 0; e < count; ++e) {
    const float v = x.data()[e];
    // NaN compares unequal to every key, so it is settled before the search; a NaN among the keys
    // never matches.
    if (std::isnan(v)) {
      out[e] = missing;
      continue;
    }
    float mapped = default_value;
    // Linear scan in which the first equal key wins: keys 1, 2, 2 with values 10, 20, 30 map 2 to
    // 20. The cost is elements times keys.
    for (int64_t k = 0; k < keys.size(); ++k) {
      if (keys[k] != v) continue;
      // The keys may outnumber the values: keys 1, 2, 3 with values 10, 20 send 3 to the default,
      // without reading past the values.
      mapped = k < values.size() ? values[k] : default_value;
      break;
    }
    out[e] = mapped;
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

}  // namespace zyvo::rt::impl
