// The spline transformer: every column expanded into its B-spline basis over the column's own
// knot vector (Cox-de Boor recursion), with no extrapolation outside the knots.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.feature/SplineTransformer";

// Evaluates the degree-`degree` basis at x over the k knots t (k >= degree + 2) into basis[0 ..
// k - 2]; the first k - degree - 1 entries are the basis values.
template <typename T>
void evaluate_basis(T x, const T* t, int64_t k, int64_t degree, T* basis) {
  const T threshold = static_cast<T>(1e-10);
  // NaN and infinite values lie outside every knot vector. The recursion would carry them into
  // NaN through 0 x infinity, so their block is set to zero directly.
  if (!std::isfinite(x)) {
    std::fill(basis, basis + (k - 1), T(0));
    return;
  }
  for (int64_t m = 0; m + 1 < k; ++m) basis[m] = (t[m] <= x && x < t[m + 1]) ? T(1) : T(0);
  // The last knot belongs to the last interval.
  if (x == t[k - 1] && t[k - 2] <= x) basis[k - 2] = T(1);
  for (int64_t d = 1; d <= degree; ++d) {
    for (int64_t m = 0; m + 1 + d < k; ++m) {
      const T left_width = t[m + d] - t[m];
      const T right_width = t[m + d + 1] - t[m + 1];
      // A width at or below the threshold, or NaN, drops its term.
      const T left = left_width > threshold ? (x - t[m]) / left_width * basis[m] : T(0);
      const T right =
          right_width > threshold ? (t[m + d + 1] - x) / right_width * basis[m + 1] : T(0);
      basis[m] = left + right;
    }
  }
}

template <typename T>
Status spline(ValueStore& store, int n_rows, const FeatureMatrix& x, const Parameter<T>& knots,
              int64_t degree, bool include_bias, const std::vector<std::string>& outputs) {
  const int64_t cols = x.cols();
  const int64_t rows = n_rows > 0 ? n_rows : 0;
  int64_t k = 0;
  if (cols > 0) {
    k = knots.cols() == cols ? knots.rows() : int64_t{knots.rows()} * knots.cols() / cols;
    k = std::min(k, knots.size() / cols);  // never past what the tensor holds
  }
  const int64_t bases = k - degree - 1;
  const int64_t width = include_bias ? bases : bases - 1;
  if (cols > 0 && width < 0) {
    return op_error(kOpName, std::to_string(k) + " knots per column are too few for degree " +
                                 std::to_string(degree) +
                                 (include_bias ? "" : " without the bias function"));
  }
  const int64_t out_cols = cols > 0 ? cols * width : 0;
  if (Status s = check_output_elements(kOpName, "output", rows, out_cols); !s.ok()) return s;
  Tensor out =
      Tensor::uninitialized(kDataTypeOf<T>, static_cast<int>(rows), static_cast<int>(out_cols));
  if (out_cols > 0) {
    // Knot vectors by column, so that one column's knots are contiguous.
    std::vector<T> by_column(static_cast<size_t>(k * cols));
    for (int64_t m = 0; m < k; ++m)
      for (int64_t j = 0; j < cols; ++j) by_column[j * k + m] = knots[m * cols + j];
    std::vector<T> basis(static_cast<size_t>(k - 1));
    const int64_t skip = include_bias ? 0 : 1;
    const T* in = x.data<T>();
    T* result = static_cast<T*>(out.mutable_data());
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) {
        evaluate_basis(in[i * cols + j], by_column.data() + j * k, k, degree, basis.data());
        T* block = result + i * out_cols + j * width;
        for (int64_t m = 0; m < width; ++m) block[m] = basis[m + skip];
      }
    }
  }
  store_output(store, outputs, std::move(out));
  return Status();
}

Status negative_degree(int degree) {
  return op_error(kOpName, "degree " + std::to_string(degree) + " is below 0");
}

}  // namespace

Status check_spline_transformer(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const int degree = attr_i(node.attrs, "degree", 3);
  // Without knots the input passes unchanged whatever the degree.
  if (degree < 0 && constant_named_by(node, "knots") != nullptr) return negative_degree(degree);
  return Status();
}

Status op_spline_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kOpName);
  if (!formed.ok()) return formed.status();
  FeatureMatrix& x = formed.value();
  const int degree = attr_i(attrs, "degree", 3);
  const bool include_bias = attr_b(attrs, "include_bias", true);
  const Tensor* knots = resolve_t(store, inputs, parameter_position(inputs, 0), attrs, "knots");
  if (knots == nullptr) {
    store_output(store, outputs, x.take());
    return Status();
  }
  if (degree < 0) return negative_degree(degree);
  return on_precision(x, [&](auto tag) {
    using T = decltype(tag);
    return spline(store, n_rows, x, Parameter<T>(knots), degree, include_bias, outputs);
  });
}

}  // namespace zyvo::rt::impl
