// SoftVote: the weighted average of several estimators' class probabilities, with the most
// probable class. Works in double when the first input is FLOAT64, else in float.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/combining_ops.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/typed_elements.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kSoftVote = "zyvo.core/SoftVote";

template <typename T>
Tensor zero_matrix(int rows, int cols) {
  if constexpr (std::is_same_v<T, float>) {
    return Tensor(rows, cols, 0.0f);
  } else {
    return Tensor::dense(DataType::FLOAT64, rows, cols);
  }
}

// The averaged probabilities, or the error naming an input short of its form. Rows form: every
// input has at least n rows and `cols` columns. Columns form: input k holds at least n elements,
// element r being class k's score in row r.
template <typename T>
StatusOr<Tensor> average_probabilities(const ValueStore& store,
                                       const std::vector<std::string>& inputs, int n,
                                       const Tensor& first, bool columns_form,
                                       const std::vector<double>& weights, double total,
                                       bool normalize_rows) {
  const int cols = columns_form ? static_cast<int>(inputs.size()) : first.cols;
  std::vector<std::unique_ptr<TypedElements<T>>> readings;
  readings.reserve(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Tensor& x = k == 0 ? first : store.get(inputs[k]);
    if (columns_form) {
      const int64_t elements = int64_t{std::max(x.rows, 0)} * std::max(x.cols, 0);
      if (elements < n) {
        return op_error(kSoftVote, "input '" + inputs[k] + "' has " + std::to_string(elements) +
                                       " elements, expected " + std::to_string(n));
      }
    } else {
      if (Status s = require_rows(kSoftVote, inputs[k], x, n); !s.ok()) return s;
      if (x.cols < cols) {
        return op_error(kSoftVote, "input '" + inputs[k] + "' has " + std::to_string(x.cols) +
                                       " columns, expected " + std::to_string(cols));
      }
    }
    readings.push_back(std::make_unique<TypedElements<T>>(x));
  }

  Tensor result = zero_matrix<T>(n, cols);
  T* a = static_cast<T*>(result.mutable_data());
  for (size_t k = 0; k < readings.size(); ++k) {
    const T w = static_cast<T>(weights[k]);
    const T* x = readings[k]->data();
    if (columns_form) {
      for (int64_t r = 0; r < n; ++r) a[r * cols + static_cast<int64_t>(k)] = w * x[r];
    } else {
      const int64_t stride = readings[k]->cols();
      for (int64_t r = 0; r < n; ++r)
        for (int64_t c = 0; c < cols; ++c)
          a[r * cols + c] = a[r * cols + c] + w * x[r * stride + c];
    }
  }

  if (normalize_rows) {
    for (int64_t r = 0; r < n; ++r) {
      T* row = a + r * cols;
      T sum = T(0);
      for (int c = 0; c < cols; ++c) sum += row[c];
      if (sum > T(0))
        for (int c = 0; c < cols; ++c) row[c] /= sum;
    }
  } else {
    const T divisor = static_cast<T>(total);
    const int64_t count = int64_t{n} * cols;
    for (int64_t i = 0; i < count; ++i) a[i] /= divisor;
  }
  return result;
}

// The most probable class of each row of `a`: with one column, 1 when the probability is at least
// 0.5 (NaN gives 0); with several, the first column of the greatest value.
template <typename T>
Tensor labels_of(const Tensor& probabilities, int n) {
  Tensor labels(n, 1, 0.0f);
  auto* out = static_cast<float*>(labels.mutable_data());
  const int cols = probabilities.cols;
  const T* a = static_cast<const T*>(probabilities.data());
  for (int64_t r = 0; r < n; ++r) {
    const T* row = a + r * cols;
    if (cols == 1) {
      out[r] = row[0] >= T(0.5) ? 1.0f : 0.0f;
    } else if (cols > 1) {
      T best = row[0];
      int index = 0;
      for (int j = 1; j < cols; ++j) {
        if (row[j] > best) {
          best = row[j];
          index = j;
        }
      }
      out[r] = static_cast<float>(index);
    }
  }
  return labels;
}

}  // namespace

Status op_soft_vote(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  std::vector<double> weights;
  if (const AttrVal* a = attr_of_kind(attrs, "weights", AttrKind::FLOATS)) weights = a->floats;
  if (weights.size() < inputs.size()) weights.resize(inputs.size(), 1.0);
  // Entries beyond the inputs count in the divisor; a zero total divides by 1.
  double total = 0.0;
  for (double w : weights) total += w;
  if (total == 0.0) total = 1.0;
  const bool normalize_rows = attr_b(attrs, "normalize_rows", false);

  const Tensor& first = store.get(inputs[0]);
  const bool columns_form = inputs.size() >= 2 && first.cols == 1;
  const bool wide = first.dtype == DataType::FLOAT64;
  StatusOr<Tensor> probabilities =
      wide ? average_probabilities<double>(store, inputs, n_rows, first, columns_form, weights,
                                           total, normalize_rows)
           : average_probabilities<float>(store, inputs, n_rows, first, columns_form, weights,
                                          total, normalize_rows);
  if (!probabilities.ok()) return probabilities.status();
  Tensor labels;
  if (outputs.size() >= 2) {
    labels = wide ? labels_of<double>(probabilities.value(), n_rows)
                  : labels_of<float>(probabilities.value(), n_rows);
  }
  store.values[outputs[0]] = std::move(probabilities).value();
  if (outputs.size() >= 2) store.values[outputs[1]] = std::move(labels);
  return Status();
}

// With several inputs and a first input of one column, input k's element r is read as row r's
// score, whatever the input's width. So the rows follow the run's only where every input is one
// row per row of a width the model fixes, the same for all: of one column each, a column per input
// (the columns form); of more, rows of that width. The labels are one column; no run writes a
// third output.
std::optional<RowLaw> soft_vote_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  if (reads.inputs.size() < 2 || reads.outputs == 0) return rows_of_first_input(attrs, reads, k);
  if (k >= 2) return std::nullopt;
  const std::optional<RowLaw>& first = reads.inputs.front();
  const bool fixed =
      std::all_of(reads.inputs.begin(), reads.inputs.end(), [&](const std::optional<RowLaw>& law) {
        return law && law->is_per_row() && law->cols >= 0 && law->cols == first->cols;
      });
  if (!fixed) return RowLaw::unknown();
  if (k == 1) return RowLaw::per_row(1);
  const int columns = first->cols == 1 ? static_cast<int>(reads.inputs.size()) : first->cols;
  return RowLaw::per_row(columns);
}

}  // namespace zyvo::rt::impl
