// The nearest-neighbour imputer: each NaN cell among a row's first d columns (d = the training
// matrix's width) becomes the plain or inverse-distance weighted mean of that column over the row's
// k nearest training rows, by a NaN-aware Euclidean distance in double precision. Donors without
// a value in the column are skipped; a cell without any donor stays NaN.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/decomposition_input.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/neighbour_scan.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.feature/KNNImputer";

Status missing_training_set() { return op_error(kOpName, "train_features is required"); }

// The result before imputation: an owned dense copy of the single input, or the FLOAT32
// concatenation of several. A sparse input is made dense first, since its missing cells have no
// storage; an input of another element type keeps its type, as nothing in it can be missing.
StatusOr<Tensor> form_source(const ValueStore& store, const std::vector<std::string>& inputs,
                             int n_rows) {
  if (inputs.size() == 1) {
    const Tensor& value = store.get(inputs[0]);
    const bool floating = value.dtype == DataType::FLOAT32 || value.dtype == DataType::FLOAT64;
    if (!floating && value.layout != TensorLayout::SPARSE_CSR) {
      if (Status s = require_rows(kOpName, inputs[0], value, n_rows); !s.ok()) return s;
      return Tensor(value);
    }
  }
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kOpName);
  if (!formed.ok()) return formed.status();
  return formed.value().take();
}

// The NaN-aware distance: sqrt(d * sum / m) over the m columns where both values are present,
// +infinity when there is none.
double masked_distance(const double* x, const double* t, int depth) {
  double sum = 0.0;
  int present = 0;
  for (int j = 0; j < depth; ++j) {
    if (std::isnan(x[j]) || std::isnan(t[j])) continue;
    const double diff = x[j] - t[j];
    sum += diff * diff;
    ++present;
  }
  if (present == 0) return std::numeric_limits<double>::infinity();
  return std::sqrt(static_cast<double>(depth) * sum / present);
}

template <typename T>
void impute(T* values, int64_t width, int rows, const double* train, int n_train, int depth,
            int64_t k, bool distance_weights) {
  std::vector<double> query(static_cast<size_t>(depth));
  std::vector<int> missing;
  std::vector<Ranked<double>> pairs(static_cast<size_t>(n_train));
  for (int r = 0; r < rows; ++r) {
    T* row = values + int64_t{r} * width;
    missing.clear();
    for (int j = 0; j < depth; ++j) {
      query[j] = static_cast<double>(row[j]);
      if (std::isnan(query[j])) missing.push_back(j);
    }
    if (missing.empty() || k <= 0) continue;
    for (int i = 0; i < n_train; ++i) {
      pairs[i] =
          Ranked<double>{masked_distance(query.data(), train + int64_t{i} * depth, depth), i};
    }
    const int64_t donors = select_nearest(pairs, k);
    for (int j : missing) {
      double weighted = 0.0;
      double total = 0.0;
      for (int64_t n = 0; n < donors; ++n) {
        const double v = train[int64_t{pairs[n].index} * depth + j];
        if (std::isnan(v)) continue;
        const double w = distance_weights ? inverse_distance_weight(pairs[n].distance) : 1.0;
        weighted += w * v;
        total += w;
      }
      if (total > 0.0) row[j] = static_cast<T>(weighted / total);
    }
  }
}

}  // namespace

Status check_knn_imputer(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const AttrVal* ref = attr_of_kind(node.attrs, "train_features", AttrKind::TENSOR_REF);
  return ref == nullptr || ref->tensor_ref.empty() ? missing_training_set() : Status();
}

Status op_knn_imputer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<Tensor> source = form_source(store, inputs, n_rows);
  if (!source.ok()) return source.status();
  if (Status s = check_knn_imputer(run_context(attrs, inputs, outputs)); !s.ok()) return s;
  const AttrVal* ref = attr_of_kind(attrs, "train_features", AttrKind::TENSOR_REF);
  if (!store.has(ref->tensor_ref)) return missing_training_set();
  const int n_neighbors = attr_i(attrs, "n_neighbors", 5);
  const bool distance_weights = attr_s(attrs, "weights", "uniform") == "distance";
  const Tensor& train_source = store.get(ref->tensor_ref);
  Tensor result = std::move(source).value();
  const int depth = train_source.cols;
  const int n_train = train_source.rows > 0 ? train_source.rows : 0;
  const bool floating = result.dtype == DataType::FLOAT32 || result.dtype == DataType::FLOAT64;
  if (depth > 0 && floating) {
    if (Status s = require_features(kOpName, result.cols, depth); !s.ok()) return s;
    const Tensor train = train_source.to_float64();
    const int64_t k = std::min<int64_t>(n_neighbors, n_train);
    const int rows = n_rows > 0 ? n_rows : 0;
    const auto* t = static_cast<const double*>(train.data());
    if (result.dtype == DataType::FLOAT64) {
      impute(static_cast<double*>(result.mutable_data()), result.cols, rows, t, n_train, depth, k,
             distance_weights);
    } else {
      impute(static_cast<float*>(result.mutable_data()), result.cols, rows, t, n_train, depth, k,
             distance_weights);
    }
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

}  // namespace zyvo::rt::impl
