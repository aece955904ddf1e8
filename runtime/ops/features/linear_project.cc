#include "runtime/ops/features/linear_project.h"

namespace zyvo::rt::impl {

PackedComponents pack_components(const float* c, int count, int depth, int64_t stride) {
  PackedComponents packed;
  packed.count = count > 0 ? count : 0;
  packed.depth = depth > 0 ? depth : 0;
  packed.padded = (packed.count + 7) / 8 * 8;
  packed.values.assign(static_cast<size_t>(int64_t{packed.padded} * packed.depth), 0.0f);
  for (int k = 0; k < packed.count; ++k) {
    const float* row = c + int64_t{k} * stride;
    for (int j = 0; j < packed.depth; ++j) {
      packed.values[static_cast<size_t>(int64_t{j} * packed.padded + k)] = row[j];
    }
  }
  return packed;
}

namespace reference {

void project_rows(const float* x, int64_t x_stride, int rows, const float* mean, const float* c,
                  int count, int depth, int64_t stride, float* out) {
  for (int i = 0; i < rows; ++i) {
    const float* row = x + int64_t{i} * x_stride;
    float* target = out + int64_t{i} * count;
    for (int k = 0; k < count; ++k) {
      const float* component = c + int64_t{k} * stride;
      float sum = 0.0f;
      for (int j = 0; j < depth; ++j) {
        const float v = mean != nullptr ? row[j] - mean[j] : row[j];
        const float term = v * component[j];
        sum = sum + term;
      }
      target[k] = sum;
    }
  }
}

}  // namespace reference

Tensor linear_project(const float* x, int64_t x_stride, int rows, const float* mean, const float* c,
                      int count, int depth, int64_t stride) {
  if (rows <= 0 || count <= 0) return Tensor::dense(DataType::FLOAT32, rows, count);
  return linear_project(x, x_stride, rows, mean, pack_components(c, count, depth, stride));
}

Tensor linear_project(const float* x, int64_t x_stride, int rows, const float* mean,
                      const PackedComponents& c) {
  Tensor out = Tensor::dense(DataType::FLOAT32, rows, c.count);
  if (rows <= 0 || c.count <= 0) return out;
  project_rows(x, x_stride, rows, mean, c, static_cast<float*>(out.mutable_data()));
  return out;
}

}  // namespace zyvo::rt::impl
