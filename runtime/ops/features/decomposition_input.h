// What the decomposition operators share beyond the feature frame: X read in single precision,
// the checks that keep every read inside the tensors a call was given, and the component matrices
// packed once at load. Internal to the decompositions and kernel PCA; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/expr/attr_value.h"
#include "runtime/ops/check_context.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/linear_project.h"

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

// A matrix of vectors packed for project_rows once at load, from a constant of the model (held with
// it, so that the address its key names is no other tensor's while the pack lives).
struct HeldPack {
  std::shared_ptr<const Tensor> source;
  PackedComponents packed;
};

// Packs the constant that the tensor reference `attr_name` of the node names, when it is a whole
// matrix, once for every run of the node: its rows are the vectors, its columns their depth. The
// pack is charged to the model's dense forms; one past what is left of them, and a constant that
// a run would refuse, are left to the runs.
Status hold_pack(const PrepareContext& node, const char* attr_name);

// The pack made at load from `source`, the tensor a run reads, or null.
std::shared_ptr<const HeldPack> held_pack(const AttrMap& attrs, const Tensor* source);

}  // namespace zyvo::rt::impl
