// The power transformer: a Yeo-Johnson or Box-Cox transform per column, then an optional
// standardisation with fitted means and scales.
#include <algorithm>
#include <cmath>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

// The thresholds keep every branch finite: near-zero lambdas (and 2 - lambda on the negative side
// of Yeo-Johnson) switch to the logarithmic limits; Box-Cox clamps its argument away from zero.
template <typename T>
T yeo_johnson(T x, T lambda) {
  const T near_zero = static_cast<T>(1e-8);
  if (x >= T(0)) {
    if (std::fabs(lambda) < near_zero) return std::log1p(x);
    return (std::pow(x + T(1), lambda) - T(1)) / lambda;
  }
  // x < 0, and NaN, which stays NaN.
  const T t = T(2) - lambda;
  if (std::fabs(t) < near_zero) return -std::log1p(-x);
  return (T(1) - std::pow(T(1) - x, t)) / t;
}

// Yeo-Johnson with the implicit lambda 0 of a missing "lambdas" tensor.
template <typename T>
T yeo_johnson_lambda_zero(T x) {
  if (x >= T(0)) return std::log1p(x);
  const T u = T(1) - x;
  return std::fma(-u, u, T(1)) * T(0.5);
}

template <typename T>
T box_cox(T x, T lambda) {
  const T floor_value = static_cast<T>(1e-10);
  const T v = x < floor_value ? floor_value : x;  // NaN stays NaN
  if (std::fabs(lambda) < static_cast<T>(1e-8)) return std::log(v);
  return (std::pow(v, lambda) - T(1)) / lambda;
}

}  // namespace

Status op_power_transformer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const AttrMap& attrs) {
  const bool box = attr_s(attrs, "method", "yeo_johnson") == "box_cox";
  const bool standardize = attr_b(attrs, "standardize", true);
  return transform_x(
      store, n_rows, inputs, outputs, "zyvo.feature/PowerTransformer",
      [&](auto tag, auto* values, int rows, int cols) {
        using T = decltype(tag);
        const auto lambdas = find_parameter<T>(store, inputs, 0, attrs, "lambdas");
        const auto mean = find_parameter<T>(store, inputs, 1, attrs, "mean");
        const auto scale = find_parameter<T>(store, inputs, 2, attrs, "scale");
        // Without lambdas every column takes lambda 0; a shorter tensor transforms only the
        // columns it has a lambda for.
        const int with_lambda =
            lambdas.usable() ? static_cast<int>(std::min<int64_t>(lambdas.size(), cols)) : cols;
        for (int i = 0; i < rows; ++i) {
          T* row = values + int64_t{i} * cols;
          if (box) {
            for (int j = 0; j < with_lambda; ++j)
              row[j] = box_cox(row[j], lambdas.usable() ? lambdas[j] : T(0));
          } else if (lambdas.usable()) {
            for (int j = 0; j < with_lambda; ++j) row[j] = yeo_johnson(row[j], lambdas[j]);
          } else {
            for (int j = 0; j < cols; ++j) row[j] = yeo_johnson_lambda_zero(row[j]);
          }
        }
        if (!standardize || !mean.present() || !scale.present()) return;
        const int centered = static_cast<int>(std::min<int64_t>(mean.size(), cols));
        const int scaled = static_cast<int>(std::min<int64_t>(scale.size(), cols));
        for (int i = 0; i < rows; ++i) {
          T* row = values + int64_t{i} * cols;
          for (int j = 0; j < centered; ++j) row[j] -= mean[j];
          for (int j = 0; j < scaled; ++j) {
            if (scale[j] != T(0)) row[j] /= scale[j];
          }
        }
      });
}

}  // namespace zyvo::rt::impl
