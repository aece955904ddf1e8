// Imputer (simple imputer) and MissingIndicator: NaNs replaced by a constant or a per-column fill
// value, and NaNs of selected columns flagged. A fill tensor shorter than X leaves the NaNs of the
// columns past its end; a selected column outside X (or a NaN index) reports "not missing".
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kImputer = "zyvo.feature/Imputer";
constexpr std::string_view kMissingIndicator = "zyvo.feature/MissingIndicator";

// Every NaN of the row-major rows x width matrix x becomes fill[j] for its column j when a fill
// tensor is present (columns past its end keep their NaNs), else `constant`.
template <FloatOrDouble T>
void impute(T* x, int64_t rows, int64_t width, const Parameter<T>& fill, T constant) {
  for (int64_t i = 0; i < rows; ++i) {
    T* row = x + i * width;
    for (int64_t j = 0; j < width; ++j) {
      if (!std::isnan(row[j])) continue;
      if (!fill.present()) {
        row[j] = constant;
      } else if (j < fill.size()) {
        row[j] = fill[j];
      }
    }
  }
}

// Column k of the first `rows` rows of the row-major matrix as its own [rows, 1] tensor of the
// same element type.
template <FloatOrDouble T>
Tensor column_of(const Tensor& matrix, int64_t k, int rows) {
  Tensor column = Tensor::dense(matrix.dtype, rows, 1);
  const T* in = static_cast<const T*>(matrix.data());
  T* out = static_cast<T*>(column.mutable_data());
  for (int64_t i = 0; i < rows; ++i) out[i] = in[i * matrix.cols + k];
  return column;
}

}  // namespace

Status op_simple_imputer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kImputer);
  if (!formed.ok()) return formed.status();
  // The run's rows are transformed; X has at least that many.
  const int rows = n_rows > 0 ? n_rows : 0;
  const AttrVal* fill_value = attr_of_kind(attrs, "fill_value", AttrKind::FLOAT);
  const double constant = fill_value != nullptr ? fill_value->f : 0.0;

  Tensor x = on_precision(formed.value(), [&](auto zero) {
    using T = decltype(zero);
    const Parameter<T> fill = find_parameter<T>(store, inputs, 0, attrs, "fill_tensor");
    Tensor data = formed.value().take();
    impute<T>(static_cast<T*>(data.mutable_data()), rows, data.cols, fill,
              static_cast<T>(constant));
    return data;
  });

  if (outputs.size() == 1) {
    store_output(store, outputs, std::move(x));
    return Status();
  }
  for (int64_t k = 0; k < static_cast<int64_t>(outputs.size()) && k < x.cols; ++k) {
    store.values[outputs[static_cast<size_t>(k)]] =
        x.dtype == DataType::FLOAT64 ? column_of<double>(x, k, rows) : column_of<float>(x, k, rows);
  }
  return Status();
}

Status op_missing_indicator(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  // One input is read in place with its own element type and layout; several are joined.
  Tensor joined;
  const Tensor* x = nullptr;
  if (inputs.size() == 1) {
    x = &store.get(inputs[0]);
    if (Status s = require_rows(kMissingIndicator, inputs[0], *x, n_rows); !s.ok()) return s;
  } else {
    StatusOr<Tensor> concatenated = concat_inputs(store, inputs, n_rows, kMissingIndicator);
    if (!concatenated.ok()) return concatenated.status();
    joined = std::move(concatenated).value();
    x = &joined;
  }
  const Parameter<float> indices =
      find_parameter<float>(store, inputs, 0, attrs, "feature_indices");

  // The selected columns in output order; -1 stands for an index outside X, which is reported
  // as not missing.
  const int width = x->cols;
  std::vector<int> selected;
  if (indices.usable()) {
    selected.reserve(static_cast<size_t>(indices.size()));
    for (int64_t k = 0; k < indices.size(); ++k) {
      const int32_t c = truncate_to_int32(indices[k], -1);
      selected.push_back(c >= 0 && c < width ? c : -1);
    }
  } else {
    for (int c = 0; c < width; ++c) selected.push_back(c);
  }
  const int64_t m = static_cast<int64_t>(selected.size());
  if (Status s = check_output_elements(kMissingIndicator, "output", n_rows, m); !s.ok()) return s;

  Tensor result(n_rows, static_cast<int>(m), 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  // STRING, BYTES and FLOAT16 elements read as 0 and so are never missing.
  for (int i = 0; i < n_rows; ++i) {
    for (int64_t k = 0; k < m; ++k) {
      const int c = selected[static_cast<size_t>(k)];
      if (c >= 0 && std::isnan(x->get(i, c))) out[i * m + k] = 1.0f;
    }
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

}  // namespace zyvo::rt::impl
