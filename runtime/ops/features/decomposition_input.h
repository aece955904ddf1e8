// What the decomposition operators share beyond the feature frame: X read in single precision and
// the checks that keep every read inside the tensors a call was given. Internal to the
// decompositions and kernel PCA; pure functions of their arguments, safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/ops/features/feature_frame.h"

namespace zyvo::rt::impl {

// X as FLOAT32 row-major elements: the formed matrix itself, or its FLOAT32 conversion when it is
// FLOAT64. Borrows `x`, which must outlive it.
class SinglePrecisionX {
 public:
  explicit SinglePrecisionX(const FeatureMatrix& x);
  SinglePrecisionX(const SinglePrecisionX&) = delete;
  SinglePrecisionX& operator=(const SinglePrecisionX&) = delete;

  const float* data() const { return data_; }
  int cols() const { return cols_; }

 private:
  Tensor converted_;
  const float* data_ = nullptr;
  int cols_ = 0;
};

// OK when X is at least `needed` columns wide, else INVALID_ARGUMENT
// "<op_name>: input has N features, model expects M".
Status require_features(std::string_view op_name, int64_t width, int64_t needed);
// OK when parameter `what` holds at least `needed` elements, else INVALID_ARGUMENT
// "<op_name>: <what> has N elements, model expects M".
Status require_elements(std::string_view op_name, std::string_view what, int64_t held,
                        int64_t needed);
// OK when the parameter holds every element of its rows x cols shape, else INVALID_ARGUMENT
// naming it.
Status require_full_matrix(std::string_view op_name, std::string_view what,
                           const Parameter<float>& p);

}  // namespace zyvo::rt::impl
