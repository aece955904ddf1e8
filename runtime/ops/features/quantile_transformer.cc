// The quantile transformer: each value located among its column's reference points and mapped to
// the interpolated quantile level, optionally through an approximate inverse normal distribution.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

// Upper-tail rational approximation of the inverse normal distribution function (Abramowitz and
// Stegun 26.2.23) at t = sqrt(-2 ln(tail)).
template <typename T>
T rational_tail(T t) {
  const T c0 = static_cast<T>(2.515517), c1 = static_cast<T>(0.802853),
          c2 = static_cast<T>(0.010328);
  const T d1 = static_cast<T>(1.432788), d2 = static_cast<T>(0.189269),
          d3 = static_cast<T>(0.001308);
  const T numerator = std::fma(std::fma(c2, t, c1), t, c0);
  const T denominator = std::fma(std::fma(std::fma(d3, t, d2), t, d1), t, T(1));
  return t - numerator / denominator;
}

template <typename T>
T probit(T p) {
  if (p >= T(0.5)) return rational_tail(std::sqrt(T(-2) * std::log(T(1) - p)));
  T lower = p;
  if constexpr (std::is_same_v<T, float>) {
    // The lower tail is the negated upper tail at 1 - p, formed in single precision.
    const T upper = std::min(T(1) - p, static_cast<T>(0.9999999));
    lower = T(1) - upper;
  }
  return -rational_tail(std::sqrt(T(-2) * std::log(lower)));
}

// The level of x among one column's nq reference points r (nq >= 1) and levels q.
template <typename T>
T level_of(T x, const T* r, const T* q, int64_t nq) {
  if (x <= r[0]) return q[0];
  if (x >= r[nq - 1]) return q[nq - 1];
  // r[0] < x < r[nq - 1], or x is NaN (whose result is NaN).
  int64_t lo = 0;
  int64_t hi = nq - 1;
  while (hi > lo + 1) {
    const int64_t mid = (lo + hi) / 2;
    if (r[mid] <= x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const T s = (x - r[lo]) / ((static_cast<T>(1e-12) - r[lo]) + r[hi]);
  return std::fma(s, q[hi] - q[lo], q[lo]);
}

constexpr const char* kOpName = "zyvo.feature/QuantileTransformer";

std::string shape_of(const Parameter<float>& p) {
  return std::to_string(p.rows()) + " x " + std::to_string(p.cols());
}

// Parameters that fit none of X's columns: the references hold fewer points than one column
// needs, so every column would pass unchanged, which only a mistaken layout gives (such as
// scikit-learn's quantiles_ written as "quantiles" and references_ as "references"). Without
// levels or references the input passes unchanged by design.
Status check_layout(const Tensor* quantiles, const Tensor* references) {
  if (quantiles == nullptr || references == nullptr) return Status();
  const Parameter<float> levels(quantiles);
  const Parameter<float> points(references);
  if (!levels.usable() || points.size() >= levels.size()) return Status();
  const std::string nq = std::to_string(levels.size());
  std::string detail = "references (" + shape_of(points) + ") holds " +
                       std::to_string(points.size()) + " values, fewer than the " + nq +
                       " points of one column: ";
  detail += "quantiles (" + shape_of(levels) + ") holds the " + nq +
            " levels every column shares (scikit-learn's references_), ";
  detail += "references " + nq +
            " points for each column, column after column (scikit-learn's quantiles_ transposed)";
  return op_error(kOpName, detail);
}

}  // namespace

Status check_quantile_transformer(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0 || node.constants == nullptr) return Status();
  return check_layout(constant_named_by(node, "quantiles"), constant_named_by(node, "references"));
}

Status op_quantile_transformer(ValueStore& store, int n_rows,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  if (Status s = check_layout(
          resolve_t(store, inputs, parameter_position(inputs, 0), attrs, "quantiles"),
          resolve_t(store, inputs, parameter_position(inputs, 1), attrs, "references"));
      !s.ok()) {
    return s;
  }
  const bool normal = attr_s(attrs, "output_distribution", "uniform") == "normal";
  return transform_x(
      store, n_rows, inputs, outputs, kOpName, [&](auto tag, auto* values, int rows, int cols) {
        using T = decltype(tag);
        const auto levels = find_parameter<T>(store, inputs, 0, attrs, "quantiles");
        const auto references = find_parameter<T>(store, inputs, 1, attrs, "references");
        if (!levels.usable() || !references.present()) return;
        const int64_t nq = levels.size();
        // Columns whose block of nq points runs past the references' end are left as they are.
        const int served = static_cast<int>(std::min<int64_t>(references.size() / nq, cols));
        const T low = static_cast<T>(1e-7);
        const T high = static_cast<T>(0.9999999);
        for (int i = 0; i < rows; ++i) {
          T* row = values + int64_t{i} * cols;
          for (int j = 0; j < served; ++j) {
            T y = level_of(row[j], references.data() + j * nq, levels.data(), nq);
            if (y < T(0)) y = T(0);
            if (y > T(1)) y = T(1);
            if (normal) y = probit(std::min(std::max(y, low), high));
            row[j] = y;
          }
        }
      });
}

}  // namespace zyvo::rt::impl
