// Kernel PCA: the kernel between each row of X and every fit sample, optionally centred with the
// fit's statistics, projected onto the dual coefficients of each component, in single precision.
// The dual coefficients are packed once at load (from a sparse table's stored cells, never its
// dense form) and the kernel rows of a block of rows are held at a time, so a call's temporary
// does not grow with the request; a call without fit samples or dual coefficients stores X
// unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/memo_table.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/check_context.h"
#include "runtime/ops/features/decomposition_input.h"
#include "runtime/ops/features/decomposition_operators.h"
#include "runtime/ops/features/distance_kernels.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/linear_project.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.feature/KernelPCA";
constexpr int kBlockRows = 64;

enum class Kernel { LINEAR, POLYNOMIAL, SIGMOID, RBF };

Kernel kernel_named(const std::string& name) {
  if (name == "linear") return Kernel::LINEAR;
  if (name == "poly" || name == "polynomial") return Kernel::POLYNOMIAL;
  if (name == "sigmoid") return Kernel::SIGMOID;
  return Kernel::RBF;
}

struct KernelSettings {
  Kernel kernel = Kernel::RBF;
  float gamma = 0.0f;
  float degree = 3.0f;
  float coef0 = 1.0f;
};

KernelSettings read_settings(const AttrMap& attrs, int width) {
  KernelSettings k;
  k.kernel = kernel_named(attr_s(attrs, "kernel", "rbf"));
  const AttrVal* gamma = attr_of_kind(attrs, "gamma", AttrKind::FLOAT);
  k.gamma = gamma != nullptr ? static_cast<float>(gamma->f) : static_cast<float>(1.0 / width);
  k.degree = static_cast<float>(attr_i(attrs, "degree", 3));
  const AttrVal* coef0 = attr_of_kind(attrs, "coef0", AttrKind::FLOAT);
  k.coef0 = coef0 != nullptr ? static_cast<float>(coef0->f) : 1.0f;
  return k;
}

float kernel_value(const KernelSettings& k, const float* x, const float* s, int depth) {
  switch (k.kernel) {
    case Kernel::LINEAR:
      return dot(x, s, depth);
    case Kernel::POLYNOMIAL:
      return std::pow(k.gamma * dot(x, s, depth) + k.coef0, k.degree);
    case Kernel::SIGMOID:
      return std::tanh(k.gamma * dot(x, s, depth) + k.coef0);
    case Kernel::RBF:
      break;
  }
  return std::exp(-k.gamma * squared_distance(x, s, depth));
}

// The fit's centring statistics, when a row mean is given.
struct Centring {
  const float* row_mean = nullptr;  // m values
  float all_mean = 0.0f;
};

// K[s] <- ((a - mu) + K[s]) - r[s], mu being the row's mean kernel value.
void centre(float* k, int m, const Centring& c) {
  float sum = 0.0f;
  for (int s = 0; s < m; ++s) sum = sum + k[s];
  const float mu = sum * (1.0f / static_cast<float>(m));
  const float shift = c.all_mean - mu;
  for (int s = 0; s < m; ++s) k[s] = (shift + k[s]) - c.row_mean[s];
}

// The key of the dual coefficients packed at load from the constants `dual` and `samples`.
std::string dual_pack_key(const Tensor* dual, const Tensor* samples) {
  std::string key(1, 'K');
  for (const Tensor* t : {dual, samples}) {
    const auto address = reinterpret_cast<uintptr_t>(t);
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  }
  return key;
}

// The model constant that attribute `name` refers to, or null.
std::shared_ptr<const Tensor> constant_named(const PrepareContext& node, const char* name) {
  const auto ref = node.attrs.find(name);
  if (ref == node.attrs.end() || ref->second.tensor_ref.empty()) return nullptr;
  const auto constant = node.constants.find(ref->second.tensor_ref);
  return constant == node.constants.end() ? nullptr : constant->second;
}

// The kernel rows of X's rows [first, first + count) against every fit sample, centred.
void kernel_rows(const KernelSettings& settings, const SinglePrecisionX& xf,
                 const Parameter<float>& samples, const Centring& centring, int first, int count,
                 float* block) {
  const int m = samples.rows();
  const int depth = samples.cols();
  for (int b = 0; b < count; ++b) {
    const float* row = xf.data() + int64_t{first + b} * xf.cols();
    float* k = block + int64_t{b} * m;
    for (int s = 0; s < m; ++s) {
      k[s] = kernel_value(settings, row, samples.data() + int64_t{s} * depth, depth);
    }
    if (centring.row_mean != nullptr && m > 0) centre(k, m, centring);
  }
}

struct KernelBlock;

// What the fitted tables say against each other: every component's coefficients, and the row
// mean where there is one, cover each of the m fitted samples.
Status check_fitted_tables(int m, int dual_cols, const Parameter<float>& row_mean) {
  if (dual_cols < m) {
    return op_error(kOpName, "dual_components rows hold " + std::to_string(dual_cols) +
                                 " values, model expects " + std::to_string(m));
  }
  if (!row_mean.present()) return Status();
  return require_elements(kOpName, "kernel_center_row_mean", row_mean.size(), m);
}

}  // namespace

Status check_kernel_pca(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const Tensor* samples = constant_named_by(node, "fit_samples");
  const Tensor* dual = constant_named_by(node, "dual_components");
  if (samples == nullptr || dual == nullptr) return Status();
  const Parameter<float> fit(samples);
  if (Status s = require_full_matrix(kOpName, "fit_samples", fit); !s.ok()) return s;
  if (dual->layout != TensorLayout::SPARSE_CSR) {
    if (Status s = require_full_matrix(kOpName, "dual_components", Parameter<float>(dual));
        !s.ok()) {
      return s;
    }
  }
  return check_fitted_tables(fit.rows(), dual->cols,
                             Parameter<float>(constant_named_by(node, "kernel_center_row_mean")));
}

Status prepare_kernel_pca(const PrepareContext& node) {
  MemoTable* memo = memo_of(node.attrs);
  const std::shared_ptr<const Tensor> samples = constant_named(node, "fit_samples");
  const std::shared_ptr<const Tensor> dual = constant_named(node, "dual_components");
  if (memo == nullptr || samples == nullptr || dual == nullptr) return Status();
  const Parameter<float> fit(samples.get());
  const int m = fit.rows();
  const bool sparse = dual->layout == TensorLayout::SPARSE_CSR;
  // What a run would refuse, or copy through, is left to the runs.
  if (m <= 0 || !require_full_matrix(kOpName, "fit_samples", fit).ok() || dual->rows <= 0 ||
      dual->cols < m) {
    return Status();
  }
  if (!sparse &&
      !require_full_matrix(kOpName, "dual_components", Parameter<float>(dual.get())).ok())
    return Status();
  const int64_t padded = (int64_t{dual->rows} + 7) / 8 * 8;
  // A sparse table is packed from its stored cells and never made dense, so a pack that does not
  // fit is the refusal its dense form would have met; a dense one past what is left is packed by
  // each call, 32 components at a time.
  if (Status s = node.charge_dense("its packed dual_components", m, padded); !s.ok()) {
    return sparse ? s : Status();
  }
  auto held = std::make_shared<HeldPack>();
  held->source = dual;
  if (sparse) {
    held->packed = pack_sparse_components(*dual, dual->rows, m);
  } else {
    const Parameter<float> values(dual.get());
    held->packed = pack_components(values.data(), values.rows(), m, values.cols());
  }
  memo->hold(dual_pack_key(dual.get(), samples.get()),
             std::shared_ptr<const HeldPack>(std::move(held)));
  return Status();
}

Status op_kernel_pca(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kOpName);
  if (!formed.ok()) return formed.status();
  FeatureMatrix& x = formed.value();
  const Tensor* samples_source =
      resolve_t(store, inputs, parameter_position(inputs, 0), attrs, "fit_samples");
  const Tensor* dual_source =
      resolve_t(store, inputs, parameter_position(inputs, 1), attrs, "dual_components");
  if (samples_source == nullptr || dual_source == nullptr) {
    store_output(store, outputs, x.take());
    return Status();
  }
  const Parameter<float> samples(samples_source);
  const Parameter<float> row_mean =
      find_parameter<float>(store, inputs, 2, attrs, "kernel_center_row_mean");
  const Parameter<float> all_mean =
      find_parameter<float>(store, inputs, 3, attrs, "kernel_center_all_mean");

  const int m = samples.rows();
  const int depth = samples.cols();
  if (Status s = require_full_matrix(kOpName, "fit_samples", samples); !s.ok()) return s;
  if (Status s = require_features(kOpName, x.cols(), depth); !s.ok()) return s;
  // The pack made at load, whose source the load checked whole; else the coefficients as they
  // are, read for this call.
  const MemoTable* memo = memo_of(attrs);
  const std::shared_ptr<const HeldPack> held =
      memo == nullptr ? nullptr : memo->find<HeldPack>(dual_pack_key(dual_source, samples_source));
  Parameter<float> dual;
  if (held == nullptr) {
    dual = Parameter<float>(dual_source);
    if (Status s = require_full_matrix(kOpName, "dual_components", dual); !s.ok()) return s;
  }
  const int dual_cols = held != nullptr ? dual_source->cols : dual.cols();
  const int components = held != nullptr ? held->packed.count : dual.rows();
  if (Status s = check_fitted_tables(m, dual_cols, row_mean); !s.ok()) return s;
  Centring centring;
  if (row_mean.present()) {
    centring.row_mean = row_mean.data();
    centring.all_mean = all_mean.usable() ? all_mean[0] : 0.0f;
  }
  const int rows = n_rows > 0 ? n_rows : 0;
  if (Status s = check_output_elements(kOpName, "output", rows, components); !s.ok()) return s;

  const KernelSettings settings = read_settings(attrs, x.cols());
  const SinglePrecisionX xf(x);
  if (held == nullptr && rows > 0 && components > 0) {
    // Unpacked coefficients are packed a block of components at a time over the kernel rows of
    // the whole call, so that each is packed once.
    Tensor kernel = Tensor::uninitialized(DataType::FLOAT32, rows, m);
    kernel_rows(settings, xf, samples, centring, 0, rows,
                static_cast<float*>(kernel.mutable_data()));
    store_output(store, outputs,
                 linear_project(static_cast<const float*>(kernel.data()), m, rows, nullptr,
                                dual.data(), components, m, dual.cols()));
    return Status();
  }
  Tensor y = Tensor::uninitialized(DataType::FLOAT32, rows, components);
  if (rows > 0 && components > 0) {
    ScratchBuffer<float> block = thread_scratch<float, KernelBlock>(
        static_cast<size_t>(int64_t{std::min(rows, kBlockRows)} * m));
    float* out = static_cast<float*>(y.mutable_data());
    for (int first = 0; first < rows; first += kBlockRows) {
      const int count = std::min(kBlockRows, rows - first);
      kernel_rows(settings, xf, samples, centring, first, count, block.data());
      project_rows(block.data(), m, count, nullptr, held->packed,
                   out + int64_t{first} * components);
    }
  }
  store_output(store, outputs, std::move(y));
  return Status();
}

uint64_t kernel_pca_row_bytes(const AttrMap& attrs, const ConstantMap& constants) {
  const auto ref = attrs.find("dual_components");
  if (ref == attrs.end() || ref->second.kind != AttrKind::TENSOR_REF) return 0;
  const auto dual = constants.find(ref->second.tensor_ref);
  if (dual == constants.end()) return 0;
  return static_cast<uint64_t>(std::max(dual->second->rows, 0)) * sizeof(float);
}

}  // namespace zyvo::rt::impl
