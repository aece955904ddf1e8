// The seven linear decompositions: projections of X onto fitted components, with optional centring,
// FastICA's whitening, and NMF's and LatentDirichletAllocation's post-processing. All compute in
// single precision; a call without components stores X unchanged.
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "runtime/graph/value_store.h"
#include "runtime/ops/check_context.h"
#include "runtime/ops/features/decomposition_input.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/linear_project.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

enum class Centring { WITH_MEAN, NONE };
enum class Finish { NONE, CLAMP_AT_ZERO, SOFTMAX };

// Every element not greater than 0, NaN included, becomes +0.
void clamp_at_zero(float* y, int64_t count) {
  for (int64_t e = 0; e < count; ++e) {
    if (!(y[e] > 0.0f)) y[e] = 0.0f;
  }
}

// Each row of `k` values becomes its softmax: the maximum skips a NaN after the first element;
// a row whose exponentials sum to no more than 1e-12 keeps them unnormalised.
void row_softmax(float* y, int rows, int k) {
  if (k <= 0) return;
  const float threshold = 1e-12f;
  for (int i = 0; i < rows; ++i) {
    float* row = y + int64_t{i} * k;
    float m = row[0];
    for (int c = 1; c < k; ++c) {
      if (row[c] > m) m = row[c];
    }
    float s = 0.0f;
    for (int c = 0; c < k; ++c) {
      row[c] = std::exp(row[c] - m);
      s = s + row[c];
    }
    if (!(s > threshold)) continue;
    const float r = 1.0f / s;
    for (int c = 0; c < k; ++c) row[c] *= r;
  }
}

// The vectors a call projects onto: packed at load from the constant the call reads, or read and
// packed for this call.
class Vectors {
 public:
  Vectors(const AttrMap& attrs, const Tensor* source)
      : held_(held_pack(attrs, source)), read_(held_ ? nullptr : source) {}

  bool present() const { return held_ != nullptr || read_.present(); }
  int rows() const { return held_ ? held_->packed.count : read_.rows(); }
  int cols() const { return held_ ? held_->packed.depth : read_.cols(); }
  // What a call reads when nothing is held; the load checked a held pack's source whole.
  Status check(std::string_view op_name, const char* what) const {
    return held_ ? Status() : require_full_matrix(op_name, what, read_);
  }
  // x's first `depth` columns projected onto the vectors; depth is cols() unless the vectors'
  // rows are wider than what they are applied to.
  Tensor project(const float* x, int64_t x_stride, int rows, const float* mean, int depth) const {
    if (held_ && depth == held_->packed.depth) {
      return linear_project(x, x_stride, rows, mean, held_->packed);
    }
    const Parameter<float>& c = held_ ? held_read() : read_;
    return linear_project(x, x_stride, rows, mean, c.data(), c.rows(), depth, c.cols());
  }

 private:
  // A held pack applied over fewer columns than it was packed with reads its source afresh.
  const Parameter<float>& held_read() const {
    if (!fallback_.present()) fallback_ = Parameter<float>(held_->source.get());
    return fallback_;
  }

  std::shared_ptr<const HeldPack> held_;
  Parameter<float> read_;
  mutable Parameter<float> fallback_;
};

const Tensor* parameter_source(const ValueStore& store, const std::vector<std::string>& inputs,
                               size_t k, const AttrMap& attrs, const char* attr_name) {
  return resolve_t(store, inputs, parameter_position(inputs, k), attrs, attr_name);
}

Status project_op(std::string_view op_name, Centring centring, Finish finish, ValueStore& store,
                  int n_rows, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, op_name);
  if (!formed.ok()) return formed.status();
  FeatureMatrix& x = formed.value();
  const Vectors components(attrs, parameter_source(store, inputs, 1, attrs, "components"));
  if (!components.present()) {
    store_output(store, outputs, x.take());
    return Status();
  }
  const Parameter<float> mean = centring == Centring::WITH_MEAN
                                    ? find_parameter<float>(store, inputs, 0, attrs, "mean")
                                    : Parameter<float>();
  const int count = components.rows();
  const int depth = components.cols();
  if (Status s = components.check(op_name, "components"); !s.ok()) return s;
  if (Status s = require_features(op_name, x.cols(), depth); !s.ok()) return s;
  if (mean.present()) {
    if (Status s = require_elements(op_name, "mean", mean.size(), depth); !s.ok()) return s;
  }
  const int rows = n_rows > 0 ? n_rows : 0;
  if (Status s = check_output_elements(op_name, "output", rows, count); !s.ok()) return s;
  const SinglePrecisionX xf(x);
  Tensor y =
      components.project(xf.data(), xf.cols(), rows, mean.present() ? mean.data() : nullptr, depth);
  float* values = static_cast<float*>(y.mutable_data());
  if (finish == Finish::CLAMP_AT_ZERO) clamp_at_zero(values, int64_t{rows} * count);
  if (finish == Finish::SOFTMAX) row_softmax(values, rows, count);
  store_output(store, outputs, std::move(y));
  return Status();
}

// Components wider than the whitening's rows cannot take what it gives.
Status check_components_fit_whitening(int component_cols, int whitening_rows) {
  if (component_cols <= whitening_rows) return Status();
  return op_error("zyvo.feature/FastICA", "components has " + std::to_string(component_cols) +
                                              " columns, whitening gives " +
                                              std::to_string(whitening_rows));
}

}  // namespace

Status op_pca(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return project_op("zyvo.feature/PCA", Centring::WITH_MEAN, Finish::NONE, store, n_rows, inputs,
                    outputs, attrs);
}

Status op_factor_analysis(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return project_op("zyvo.feature/FactorAnalysis", Centring::WITH_MEAN, Finish::NONE, store, n_rows,
                    inputs, outputs, attrs);
}

Status op_sparse_pca(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return project_op("zyvo.feature/SparsePCA", Centring::WITH_MEAN, Finish::NONE, store, n_rows,
                    inputs, outputs, attrs);
}

Status op_truncated_svd(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return project_op("zyvo.feature/TruncatedSVD", Centring::NONE, Finish::NONE, store, n_rows,
                    inputs, outputs, attrs);
}

Status op_nmf(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return project_op("zyvo.feature/NMF", Centring::NONE, Finish::CLAMP_AT_ZERO, store, n_rows,
                    inputs, outputs, attrs);
}

Status op_lda(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, const AttrMap& attrs) {
  return project_op("zyvo.feature/LatentDirichletAllocation", Centring::NONE, Finish::SOFTMAX,
                    store, n_rows, inputs, outputs, attrs);
}

// With whitening W (H rows of at least F weights): Z = (X - mean) W^T over all F columns, the
// centring only with a mean, then Z projected onto the components (at most H columns). Without
// whitening the mean plays no part.
Status op_fast_ica(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const AttrMap& attrs) {
  const char* op_name = "zyvo.feature/FastICA";
  if (inputs.empty() || outputs.empty()) return Status();
  const Vectors whitening(attrs, parameter_source(store, inputs, 1, attrs, "whitening"));
  if (!whitening.present()) {
    return project_op(op_name, Centring::NONE, Finish::NONE, store, n_rows, inputs, outputs, attrs);
  }
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, op_name);
  if (!formed.ok()) return formed.status();
  FeatureMatrix& x = formed.value();
  const Vectors components(attrs, parameter_source(store, inputs, 2, attrs, "components"));
  if (!components.present()) {
    store_output(store, outputs, x.take());
    return Status();
  }
  const Parameter<float> mean = find_parameter<float>(store, inputs, 0, attrs, "mean");
  const int width = x.cols();
  const int h = whitening.rows();
  if (Status s = whitening.check(op_name, "whitening"); !s.ok()) return s;
  if (whitening.cols() < width) {
    return op_error(op_name, "whitening rows hold " + std::to_string(whitening.cols()) +
                                 " weights, input has " + std::to_string(width) + " features");
  }
  if (mean.present()) {
    if (Status s = require_elements(op_name, "mean", mean.size(), width); !s.ok()) return s;
  }
  if (Status s = components.check(op_name, "components"); !s.ok()) return s;
  if (Status s = check_components_fit_whitening(components.cols(), h); !s.ok()) return s;
  const int rows = n_rows > 0 ? n_rows : 0;
  if (Status s = check_output_elements(op_name, "whitened matrix", rows, h); !s.ok()) return s;
  if (Status s = check_output_elements(op_name, "output", rows, components.rows()); !s.ok()) {
    return s;
  }
  const SinglePrecisionX xf(x);
  const Tensor z =
      whitening.project(xf.data(), xf.cols(), rows, mean.present() ? mean.data() : nullptr, width);
  Tensor y =
      components.project(static_cast<const float*>(z.data()), h, rows, nullptr, components.cols());
  store_output(store, outputs, std::move(y));
  return Status();
}

Status check_fast_ica(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const Tensor* whitening = constant_named_by(node, "whitening");
  const Tensor* components = constant_named_by(node, "components");
  if (whitening == nullptr || components == nullptr) return Status();
  return check_components_fit_whitening(components->cols, whitening->rows);
}

Status prepare_components(const PrepareContext& node) { return hold_pack(node, "components"); }

Status prepare_fast_ica(const PrepareContext& node) {
  if (Status s = hold_pack(node, "whitening"); !s.ok()) return s;
  return hold_pack(node, "components");
}

}  // namespace zyvo::rt::impl
