#include "runtime/ops/features/decomposition_input.h"

#include <string>

#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

SinglePrecisionX::SinglePrecisionX(const FeatureMatrix& x) : cols_(x.cols()) {
  if (x.is_f64()) {
    converted_ = x.tensor().to_float32();
    data_ = static_cast<const float*>(converted_.data());
  } else {
    data_ = x.data<float>();
  }
}

Status require_features(std::string_view op_name, int64_t width, int64_t needed) {
  if (width >= needed) return Status();
  return op_error(op_name, "input has " + std::to_string(width) + " features, model expects " +
                               std::to_string(needed));
}

Status require_elements(std::string_view op_name, std::string_view what, int64_t held,
                        int64_t needed) {
  if (held >= needed) return Status();
  return op_error(op_name, std::string(what) + " has " + std::to_string(held) +
                               " elements, model expects " + std::to_string(needed));
}

Status require_full_matrix(std::string_view op_name, std::string_view what,
                           const Parameter<float>& p) {
  const int64_t shape = int64_t{p.rows()} * p.cols();
  if (p.size() >= shape) return Status();
  return op_error(op_name, std::string(what) + " holds " + std::to_string(p.size()) +
                               " elements, fewer than its shape of " + std::to_string(p.rows()) +
                               " x " + std::to_string(p.cols()));
}

}  // namespace zyvo::rt::impl
