// Kernel PCA: the kernel between each row of X and every fit sample, optionally centred with the
// fit's statistics, projected onto the dual coefficients of each component, in single precision.
// The kernel rows of a block of rows are held at a time, so the temporary does not grow with the
// request; a call without fit samples or dual coefficients stores X unchanged.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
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

}  // namespace

Status op_kernel_pca(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kOpName);
  if (!formed.ok()) return formed.status();
  FeatureMatrix& x = formed.value();
  const Parameter<float> samples = find_parameter<float>(store, inputs, 0, attrs, "fit_samples");
  const Parameter<float> dual = find_parameter<float>(store, inputs, 1, attrs, "dual_components");
  if (!samples.present() || !dual.present()) {
    store_output(store, outputs, x.take());
    return Status();
  }
  const Parameter<float> row_mean =
      find_parameter<float>(store, inputs, 2, attrs, "kernel_center_row_mean");
  const Parameter<float> all_mean =
      find_parameter<float>(store, inputs, 3, attrs, "kernel_center_all_mean");

  const int m = samples.rows();
  const int depth = samples.cols();
  const int components = dual.rows();
  if (Status s = require_full_matrix(kOpName, "fit_samples", samples); !s.ok()) return s;
  if (Status s = require_features(kOpName, x.cols(), depth); !s.ok()) return s;
  if (Status s = require_full_matrix(kOpName, "dual_components", dual); !s.ok()) return s;
  if (dual.cols() < m) {
    return op_error(kOpName, "dual_components rows hold " + std::to_string(dual.cols()) +
                                 " values, model expects " + std::to_string(m));
  }
  Centring centring;
  if (row_mean.present()) {
    if (Status s = require_elements(kOpName, "kernel_center_row_mean", row_mean.size(), m);
        !s.ok()) {
      return s;
    }
    centring.row_mean = row_mean.data();
    centring.all_mean = all_mean.usable() ? all_mean[0] : 0.0f;
  }
  const int rows = n_rows > 0 ? n_rows : 0;
  if (Status s = check_output_elements(kOpName, "output", rows, components); !s.ok()) return s;

  const KernelSettings settings = read_settings(attrs, x.cols());
  const SinglePrecisionX xf(x);
  Tensor y = Tensor::dense(DataType::FLOAT32, rows, components);
  if (rows > 0 && components > 0) {
    const PackedComponents packed = pack_components(dual.data(), components, m, dual.cols());
    std::vector<float> block(static_cast<size_t>(int64_t{std::min(rows, kBlockRows)} * m));
    float* out = static_cast<float*>(y.mutable_data());
    for (int first = 0; first < rows; first += kBlockRows) {
      const int count = std::min(kBlockRows, rows - first);
      for (int b = 0; b < count; ++b) {
        const float* row = xf.data() + int64_t{first + b} * xf.cols();
        float* k = block.data() + int64_t{b} * m;
        for (int s = 0; s < m; ++s) {
          k[s] = kernel_value(settings, row, samples.data() + int64_t{s} * depth, depth);
        }
        if (centring.row_mean != nullptr && m > 0) centre(k, m, centring);
      }
      project_rows(block.data(), m, count, nullptr, packed, out + int64_t{first} * components);
    }
  }
  store_output(store, outputs, std::move(y));
  return Status();
}

}  // namespace zyvo::rt::impl
