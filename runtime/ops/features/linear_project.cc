/*
 * Lays component vectors out in padded column order and runs project_rows over them to build a
 * rows by count float tensor. Callers either pack once and pass the PackedComponents, or pass
 * plain component rows, which are packed whole when few and block by block otherwise. The sparse
 * packer yields the same layout from CSR cells. The scalar loop in namespace reference reads
 * unpacked components and shares nothing with the packing.
 */
#include "runtime/ops/features/linear_project.h"

#include <algorithm>
#include <cmath>

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

void pack_components_into(PackedComponents& packed, const float* c, int count, int depth,
                          int64_t stride) {
  packed.count = count > 0 ? count : 0;
  packed.depth = depth > 0 ? depth : 0;
  // Integer division does the rounding: a count of 10 gives 17 / 8 * 8 = 16, and 0 stays 0.
  packed.padded = (packed.count + 7) / 8 * 8;
  // Rewrites every element, so a reused buffer carries nothing from an earlier, wider block into
  // the padding lanes.
  packed.values.assign(static_cast<size_t>(int64_t{packed.padded} * packed.depth), 0.0f);
  for (int k = 0; k < packed.count; ++k) {
    const float* row = c + int64_t{k} * stride;
    for (int j = 0; j < packed.depth; ++j) {
      // Transposes: with 10 components (padded 16), element 2 of component 3 lands at 2 * 16 + 3 =
      // 35.
      packed.values[static_cast<size_t>(int64_t{j} * packed.padded + k)] = row[j];
    }
  }
}

PackedComponents pack_components(const float* c, int count, int depth, int64_t stride) {
  PackedComponents packed;
  pack_components_into(packed, c, count, depth, stride);
  return packed;
}

PackedComponents pack_sparse_components(const Tensor& sparse, int count, int depth) {
  PackedComponents packed;
  packed.count = count > 0 ? count : 0;
  packed.depth = depth > 0 ? depth : 0;
  packed.padded = (packed.count + 7) / 8 * 8;
  const Tensor::Csr& csr = *sparse.extras->csr;
  packed.values.assign(static_cast<size_t>(int64_t{packed.padded} * packed.depth), 0.0f);
  const auto fill = static_cast<float>(csr.default_value);
  // A default of -0.0 compares equal to 0, so the sign bit is tested too; otherwise those cells
  // would keep the +0 written above.
  if (fill != 0.0f || std::signbit(fill)) {
    for (int j = 0; j < packed.depth; ++j) {
      std::fill_n(packed.values.begin() + int64_t{j} * packed.padded, packed.count, fill);
    }
  }
  const size_t size = Tensor::elem_size(sparse.dtype);
  // Components past the tensor's last row keep the default in every column.
  for (int k = 0; k < packed.count && k < sparse.rows; ++k) {
    for (int32_t e = csr.indptr[static_cast<size_t>(k)]; e < csr.indptr[static_cast<size_t>(k) + 1];
         ++e) {
      const int32_t j = csr.indices[static_cast<size_t>(e)];
      // Skips the cell instead of ending the row, so the column indices need not be sorted.
      if (j >= packed.depth) continue;
      const unsigned char* cell = csr.values.data() + static_cast<size_t>(e) * size;
      // As the dense conversion reads a stored cell: a UINT64 through double.
      packed.values[static_cast<size_t>(int64_t{j} * packed.padded + k)] =
          sparse.dtype == DataType::UINT64
              ? static_cast<float>(convert_element<double>(sparse.dtype, cell))
              : convert_element<float>(sparse.dtype, cell);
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
  if (count <= kComponentsPerPack) {
    return linear_project(x, x_stride, rows, mean, pack_components(c, count, depth, stride));
  }
  // A block of components packed at a time, into the same memory: what the call packs follows
  // the depth, not the whole matrix. Each element is the same sum whatever its block.
  Tensor out = Tensor::uninitialized(DataType::FLOAT32, rows, count);
  float* target = static_cast<float*>(out.mutable_data());
  PackedComponents packed;
  // Holds a full block; a narrower last block fills only a prefix, because project_rows writes its
  // rows n apart, not kComponentsPerPack apart.
  std::vector<float> part(static_cast<size_t>(rows) * kComponentsPerPack);
  // With 70 components the blocks start at 0, 32 and 64 and hold 32, 32 and 6; row i of the last
  // one is copied to i * 70 + 64.
  for (int first = 0; first < count; first += kComponentsPerPack) {
    const int n = std::min(kComponentsPerPack, count - first);
    pack_components_into(packed, c + int64_t{first} * stride, n, depth, stride);
    project_rows(x, x_stride, rows, mean, packed, part.data());
    for (int i = 0; i < rows; ++i) {
      std::copy_n(part.data() + int64_t{i} * n, n, target + int64_t{i} * count + first);
    }
  }
  return out;
}

Tensor linear_project(const float* x, int64_t x_stride, int rows, const float* mean,
                      const PackedComponents& c) {
  Tensor out = Tensor::uninitialized(DataType::FLOAT32, rows, c.count);
  // Nothing is left uninitialized here, since an empty shape has no elements to write.
  if (rows <= 0 || c.count <= 0) return out;
  project_rows(x, x_stride, rows, mean, c, static_cast<float*>(out.mutable_data()));
  return out;
}

}  // namespace zyvo::rt::impl
