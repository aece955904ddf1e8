// Binarizer, Bucketizer and Discretizer: numbers turned into codes by a threshold, by sorted
// boundaries (optionally cut into one segment per column) and by the first interval bin that
// holds them. Segments and bins are clipped to the tensors that define them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/category_tables.h"
#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kBinarizer = "zyvo.feature/Binarizer";
constexpr std::string_view kBucketizer = "zyvo.feature/Bucketizer";
constexpr std::string_view kDiscretizer = "zyvo.feature/Discretizer";

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// In the first n_rows rows of X (which has at least that many): 1 where x > t, else 0 (a NaN x
// or t gives 0), in the element's own precision. Rows past the run's are left as they are.
template <FloatOrDouble T>
void binarize(Tensor& data, double threshold, int n_rows) {
  const T t = static_cast<T>(threshold);
  T* x = static_cast<T*>(data.mutable_data());
  const int64_t count = checked_element_count(n_rows > 0 ? n_rows : 0, data.cols);
  for (int64_t k = 0; k < count; ++k) x[k] = x[k] > t ? T(1) : T(0);
}

void binarize_tensor(Tensor& data, double threshold, int n_rows) {
  if (data.dtype == DataType::FLOAT64) {
    binarize<double>(data, threshold, n_rows);
  } else {
    binarize<float>(data, threshold, n_rows);
  }
}

// The bucket of x in boundaries[run): how many boundaries from the run's start x reaches before
// the first it is below (a NaN x or boundary ends the walk).
float bucket_of(double x, const double* boundaries, const Run& run) {
  int64_t k = run.begin;
  while (k < run.end && x >= boundaries[k]) ++k;
  return static_cast<float>(k - run.begin);
}

// The boundaries: the tensor "boundaries" when present, else a FLOATS attribute of that name
// (each value rounded to single precision); `found` is false when neither exists.
std::vector<double> boundaries_of(const Tensor* tensor, const AttrMap& attrs, bool& found) {
  std::vector<double> out;
  found = true;
  if (tensor != nullptr) {
    const Parameter<double> values(tensor);
    out.assign(values.data(), values.data() + values.size());
    return out;
  }
  const AttrVal* list = attr_of_kind(attrs, "boundaries", AttrKind::FLOATS);
  found = list != nullptr;
  if (list != nullptr)
    for (double v : list->floats) out.push_back(static_cast<float>(v));
  return out;
}

// Segment s of the boundary list: the offsets' own run when they reach past s + 1, else the
// whole list.
Run segment_of(const Offsets& offsets, int64_t s, int64_t size) {
  if (offsets.present() && offsets.size() > s + 1)
    return clip_run(offsets[s], offsets[s + 1], size);
  return Run{0, size};
}

// The INTS attribute `name` as per-bin flags: entry i non-zero or absent means closed.
bool closed(const AttrVal* flags, int64_t i) {
  return flags == nullptr || i >= static_cast<int64_t>(flags->ints.size()) ||
         flags->ints[static_cast<size_t>(i)] != 0;
}

}  // namespace

Status op_binarizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Parameter<double> thresholds(resolve_t(store, inputs, inputs.size(), attrs, "thresholds"));
  const AttrVal* single = attr_of_kind(attrs, "threshold", AttrKind::FLOAT);
  const double fallback = single != nullptr ? single->f : 0.0;
  // Only one threshold applies to a whole matrix; "thresholds" is indexed by input, never column.
  const auto threshold_at = [&](size_t k) {
    return static_cast<int64_t>(k) < thresholds.size() ? thresholds[static_cast<int64_t>(k)]
                                                       : fallback;
  };

  if (inputs.size() == 1 || outputs.size() == 1) {
    StatusOr<FeatureMatrix> x = FeatureMatrix::form(store, inputs, n_rows, kBinarizer);
    if (!x.ok()) return x.status();
    Tensor data = x.value().take();
    binarize_tensor(data, threshold_at(0), n_rows);
    store_output(store, outputs, std::move(data));
    return Status();
  }

  // Per input: every result is made before any is stored, so a failure writes nothing.
  const size_t count = std::min(inputs.size(), outputs.size());
  std::vector<Tensor> results;
  results.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    StatusOr<FeatureMatrix> x = FeatureMatrix::form(store, {inputs[k]}, n_rows, kBinarizer);
    if (!x.ok()) return x.status();
    results.push_back(x.value().take());
    binarize_tensor(results.back(), threshold_at(k), n_rows);
  }
  for (size_t k = 0; k < count; ++k) store.values[outputs[k]] = std::move(results[k]);
  return Status();
}

Status op_bucketizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  bool found = false;
  const std::vector<double> boundaries =
      boundaries_of(resolve_t(store, inputs, inputs.size(), attrs, "boundaries"), attrs, found);
  if (!found) return Status();
  const Offsets offsets(resolve_t(store, inputs, inputs.size(), attrs, "boundary_offsets"));
  const int64_t m = static_cast<int64_t>(boundaries.size());

  if (inputs.size() == 1) {
    const Tensor& value = store.get(inputs[0]);
    const Parameter<double> x(&value);
    if (Status s = require_whole_input(kBucketizer, inputs[0], value, x, n_rows); !s.ok()) return s;
    const int width = value.cols;
    Tensor result(n_rows, width, 0.0f);
    auto* out = static_cast<float*>(result.mutable_data());
    for (int j = 0; j < width; ++j) {
      const Run segment = segment_of(offsets, j, m);
      for (int64_t i = 0; i < n_rows; ++i)
        out[i * width + j] = bucket_of(x[i * width + j], boundaries.data(), segment);
    }
    store_output(store, outputs, std::move(result));
    return Status();
  }

  // Several inputs: input k's first column under outputs[k]; all made before any is stored.
  const size_t count = std::min(inputs.size(), outputs.size());
  std::vector<Tensor> results;
  results.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const Tensor& value = store.get(inputs[k]);
    const Parameter<double> x(&value);
    if (Status s = require_whole_input(kBucketizer, inputs[k], value, x, n_rows); !s.ok()) return s;
    const Run segment = segment_of(offsets, static_cast<int64_t>(k), m);
    Tensor result(n_rows, 1, 0.0f);
    auto* out = static_cast<float*>(result.mutable_data());
    const int64_t width = value.cols;
    // An input without columns has no value to place: its rows read as NaN, bucket 0.
    for (int64_t i = 0; i < n_rows; ++i)
      out[i] = width > 0 ? bucket_of(x[i * width], boundaries.data(), segment) : 0.0f;
    results.push_back(std::move(result));
  }
  for (size_t k = 0; k < count; ++k) store.values[outputs[k]] = std::move(results[k]);
  return Status();
}

Status op_discretize(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& value = store.get(inputs[0]);
  const Parameter<double> left(resolve_t(store, inputs, 1, attrs, "bin_left"));
  const Parameter<double> right(resolve_t(store, inputs, 2, attrs, "bin_right"));
  const Parameter<double> bin_values(resolve_t(store, inputs, 3, attrs, "bin_values"));
  if (!left.present() || !right.present() || !bin_values.present()) return Status();
  const Parameter<double> x(&value);
  if (Status s = require_whole_input(kDiscretizer, inputs[0], value, x, n_rows); !s.ok()) return s;

  // Bin i exists while all three tensors hold element i.
  const int64_t bins = std::min({left.size(), right.size(), bin_values.size()});
  const AttrVal* left_closed = attr_of_kind(attrs, "left_closed", AttrKind::INTS);
  const AttrVal* right_closed = attr_of_kind(attrs, "right_closed", AttrKind::INTS);
  const float default_value = float_or_int_setting(attrs, "default_value", kNaN);
  const float map_missing_to = float_or_int_setting(attrs, "map_missing_to", kNaN);

  const int64_t width = value.cols;
  const int64_t count = int64_t{n_rows} * width;
  Tensor result(n_rows, static_cast<int>(width), 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int64_t e = 0; e < count; ++e) {
    const double v = x[e];
    if (std::isnan(v)) {
      out[e] = map_missing_to;
      continue;
    }
    float code = default_value;
    for (int64_t i = 0; i < bins; ++i) {
      // A NaN edge fails its test whichever way the bin is closed.
      const bool above = closed(left_closed, i) ? left[i] <= v : left[i] < v;
      const bool below = closed(right_closed, i) ? v <= right[i] : v < right[i];
      if (above && below) {
        code = static_cast<float>(bin_values[i]);
        break;
      }
    }
    out[e] = code;
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

}  // namespace zyvo::rt::impl
