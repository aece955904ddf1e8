// Sum, Average, Min, Max, Median and their weighted forms: cellwise reductions of several inputs
// of one shape into one tensor, in the precision of the first input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/combining_ops.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/typed_elements.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kSum = "zyvo.core/Sum";
constexpr std::string_view kAverage = "zyvo.core/Average";
constexpr std::string_view kMin = "zyvo.core/Min";
constexpr std::string_view kMax = "zyvo.core/Max";
constexpr std::string_view kMedian = "zyvo.core/Median";
constexpr std::string_view kWeightedSum = "zyvo.core/WeightedSum";
constexpr std::string_view kWeightedAverage = "zyvo.core/WeightedAverage";
constexpr std::string_view kWeightedMedian = "zyvo.core/WeightedMedian";

// A strict weak order on floats that puts NaN after every number (NaNs are equivalent), so that
// selection and sorting stay defined on cells holding NaN.
template <typename T>
bool nan_last_less(T a, T b) {
  return a < b || (!std::isnan(a) && std::isnan(b));
}

template <typename T>
Tensor zero_result(int rows, int cols) {
  if constexpr (std::is_same_v<T, float>) {
    return Tensor(rows, cols, 0.0f);
  } else {
    return Tensor::dense(DataType::FLOAT64, rows, cols);
  }
}

// Where one input's value of cell (r, c) is: data[r * row_step + c * col_step].
template <typename T>
struct CellSource {
  const T* data;
  int64_t row_step;
  int64_t col_step;
};

// The cellwise reduction of `inputs` over n rows and the columns of `first` (inputs[0]). Every
// input is 1 x 1 (its element stands for every cell) or has at least n rows and as many columns
// as `first`; anything else is refused naming the input. The reducer receives the cell's values,
// one per input in input order, in one list that it may reorder and that is reused for every cell.
template <typename T, typename Reducer>
StatusOr<Tensor> reduce_cells(const ValueStore& store, const std::vector<std::string>& inputs,
                              int n, std::string_view op_name, const Tensor& first,
                              Reducer reduce) {
  const int cols = first.cols;
  Tensor result = zero_result<T>(n, cols);
  // Later inputs are looked up only when there is a cell to reduce.
  if (n == 0 || cols == 0) return result;

  std::vector<std::unique_ptr<TypedElements<T>>> readings;
  std::vector<CellSource<T>> sources;
  readings.reserve(inputs.size());
  sources.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& x = i == 0 ? first : store.get(inputs[i]);
    const bool constant = x.rows == 1 && x.cols == 1;
    if (!constant) {
      if (Status s = require_rows(op_name, inputs[i], x, n); !s.ok()) return s;
      if (x.cols < cols) {
        return op_error(op_name, "input '" + inputs[i] + "' has " + std::to_string(x.cols) +
                                     " columns, expected " + std::to_string(cols));
      }
    }
    readings.push_back(std::make_unique<TypedElements<T>>(x));
    sources.push_back({readings.back()->data(), constant ? 0 : int64_t{readings.back()->cols()},
                       constant ? 0 : 1});
  }

  const size_t k = sources.size();
  std::vector<T> cell(k);
  T* out = static_cast<T*>(result.mutable_data());
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      for (size_t i = 0; i < k; ++i)
        cell[i] = sources[i].data[r * sources[i].row_step + c * sources[i].col_step];
      out[r * cols + c] = reduce(cell.data(), k);
    }
  }
  return result;
}

// Runs a reduction whose reducer `make_reducer(T{})` builds for the precision T that inputs[0]
// chooses: double for FLOAT64, float for every other element type.
template <typename MakeReducer>
Status run_reduction(ValueStore& store, int n, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, std::string_view op_name,
                     MakeReducer make_reducer) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& first = store.get(inputs[0]);
  StatusOr<Tensor> result =
      first.dtype == DataType::FLOAT64
          ? reduce_cells<double>(store, inputs, n, op_name, first, make_reducer(double{}))
          : reduce_cells<float>(store, inputs, n, op_name, first, make_reducer(float{}));
  if (!result.ok()) return result.status();
  store.values[outputs[0]] = std::move(result).value();
  return Status();
}

// The FLOATS "weights" attribute, else an empty list.
std::vector<double> weights_attribute(const AttrMap& attrs) {
  const AttrVal* a = attr_of_kind(attrs, "weights", AttrKind::FLOATS);
  return a != nullptr ? a->floats : std::vector<double>{};
}

// `weights` extended with 1.0 to at least `count` entries; never shortened.
void pad_weights(std::vector<double>& weights, size_t count) {
  if (weights.size() < count) weights.resize(count, 1.0);
}

// The weights narrowed to the reduction's precision.
template <typename T>
std::vector<T> weights_as(const std::vector<double>& weights) {
  return std::vector<T>(weights.begin(), weights.end());
}

// WeightedSum's single-input form: each column c of rows 0 .. n-1 scaled by weights[c].
template <typename T>
Tensor scale_columns(const Tensor& x, int n, const std::vector<double>& weights) {
  const TypedElements<T> in(x);
  const int cols = in.cols();
  const std::vector<T> w = weights_as<T>(weights);
  Tensor result = zero_result<T>(n, cols);
  T* out = static_cast<T*>(result.mutable_data());
  for (int64_t r = 0; r < n; ++r)
    for (int64_t c = 0; c < cols; ++c) out[r * cols + c] = w[c] * in.data()[r * cols + c];
  return result;
}

}  // namespace

Status op_sum(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  return run_reduction(store, n_rows, inputs, outputs, kSum, [](auto zero) {
    using T = decltype(zero);
    return [](T* x, size_t k) {
      T sum = x[0];
      for (size_t i = 1; i < k; ++i) sum += x[i];
      return sum;
    };
  });
}

Status op_average(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  return run_reduction(store, n_rows, inputs, outputs, kAverage, [](auto zero) {
    using T = decltype(zero);
    return [](T* x, size_t k) {
      T sum = x[0];
      for (size_t i = 1; i < k; ++i) sum += x[i];
      return static_cast<T>(static_cast<double>(sum) / static_cast<double>(k));
    };
  });
}

Status op_min(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  return run_reduction(store, n_rows, inputs, outputs, kMin, [](auto zero) {
    using T = decltype(zero);
    return [](T* x, size_t k) {
      T m = x[0];
      for (size_t i = 1; i < k; ++i)
        if (x[i] < m) m = x[i];
      return m;
    };
  });
}

Status op_max(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  return run_reduction(store, n_rows, inputs, outputs, kMax, [](auto zero) {
    using T = decltype(zero);
    return [](T* x, size_t k) {
      T m = x[0];
      for (size_t i = 1; i < k; ++i)
        if (x[i] > m) m = x[i];
      return m;
    };
  });
}

Status op_median(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  return run_reduction(store, n_rows, inputs, outputs, kMedian, [](auto zero) {
    using T = decltype(zero);
    return [](T* x, size_t k) {
      std::nth_element(x, x + k / 2, x + k, nan_last_less<T>);
      return x[k / 2];
    };
  });
}

Status op_weighted_sum(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  std::vector<double> weights;
  if (attr_of_kind(attrs, "weights", AttrKind::FLOATS) != nullptr) {
    weights = weights_attribute(attrs);
  } else if (const Tensor* t = resolve_t(store, inputs, inputs.size(), attrs, "weights")) {
    // Row-major, whatever the layout.
    weights.reserve(static_cast<size_t>(std::max(t->rows, 0)) *
                    static_cast<size_t>(std::max(t->cols, 0)));
    for (int r = 0; r < t->rows; ++r)
      for (int c = 0; c < t->cols; ++c) weights.push_back(t->get(r, c));
  }

  if (inputs.size() == 1) {
    const Tensor& x = store.get(inputs[0]);
    if (Status s = require_rows(kWeightedSum, inputs[0], x, n_rows); !s.ok()) return s;
    pad_weights(weights, static_cast<size_t>(std::max(x.cols, 0)));
    store.values[outputs[0]] = x.dtype == DataType::FLOAT64
                                   ? scale_columns<double>(x, n_rows, weights)
                                   : scale_columns<float>(x, n_rows, weights);
    return Status();
  }

  pad_weights(weights, inputs.size());
  return run_reduction(store, n_rows, inputs, outputs, kWeightedSum, [&weights](auto zero) {
    using T = decltype(zero);
    return [w = weights_as<T>(weights)](T* x, size_t k) {
      T sum = w[0] * x[0];
      for (size_t i = 1; i < k; ++i) sum += w[i] * x[i];
      return sum;
    };
  });
}

Status op_weighted_average(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  std::vector<double> weights = weights_attribute(attrs);
  pad_weights(weights, inputs.size());
  // Entries beyond the inputs count in the divisor; a zero total divides by 1.
  double total = 0.0;
  for (double w : weights) total += w;
  if (total == 0.0) total = 1.0;
  return run_reduction(store, n_rows, inputs, outputs, kWeightedAverage,
                       [&weights, total](auto zero) {
                         using T = decltype(zero);
                         return [w = weights_as<T>(weights), total](T* x, size_t k) {
                           T sum = w[0] * x[0];
                           for (size_t i = 1; i < k; ++i) sum += w[i] * x[i];
                           return static_cast<T>(static_cast<double>(sum) / total);
                         };
                       });
}

Status op_weighted_median(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  std::vector<double> weights = weights_attribute(attrs);
  pad_weights(weights, inputs.size());
  return run_reduction(
      store, n_rows, inputs, outputs, kWeightedMedian, [&weights, &inputs](auto zero) {
        using T = decltype(zero);
        std::vector<T> w = weights_as<T>(weights);
        // Entries beyond the inputs count in the total, so the running sum may never reach half:
        // the largest value is the answer then.
        T total = T(0);
        for (T weight : w) total += weight;
        const T half = total * T(0.5);
        return [w = std::move(w), half, order = std::vector<size_t>(inputs.size())](
                   T* x, size_t k) mutable {
          std::iota(order.begin(), order.end(), size_t{0});
          std::sort(order.begin(), order.end(),
                    [x](size_t a, size_t b) { return nan_last_less(x[a], x[b]); });
          T running = T(0);
          for (size_t i = 0; i < k; ++i) {
            running += w[order[i]];
            if (running >= half) return x[order[i]];
          }
          return x[order[k - 1]];
        };
      });
}

std::optional<RowLaw> weighted_sum_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  // One input scales its own rows, so it must have them; a 1 x 1 constant does not stand in.
  if (reads.inputs.size() == 1) return rows_of_first_input(attrs, reads, k);
  return cells_of_inputs(attrs, reads, k);
}

}  // namespace zyvo::rt::impl
