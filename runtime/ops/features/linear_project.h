// Projection of feature rows onto component vectors, shared by the linear decompositions and kernel
// PCA: every output element is a sum over the inner index taken in increasing order, in single
// precision from +0, with a separate multiply and add per term. The AVX2 kernel computes eight
// components per register, each lane in that order, so it gives the same bits as its scalar twin
// in namespace reference (NaN payloads aside). Pure functions over caller-owned arrays; safe from
// any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Components laid out for the kernel: element (j, k) at j * padded + k, padded being the count
// rounded up to a multiple of 8; the lanes past the count hold 0.
struct PackedComponents {
  std::vector<float> values;
  int count = 0;   // K
  int depth = 0;   // d, the inner index's range
  int padded = 0;  // K rounded up to 8
};

// Packs `count` components of `depth` elements; component k starts at c + k * stride.
PackedComponents pack_components(const float* c, int count, int depth, int64_t stride);
// The same into `packed`, whose memory it reuses.
void pack_components_into(PackedComponents& packed, const float* c, int count, int depth,
                          int64_t stride);

// The same from the stored cells of a SPARSE_CSR tensor (rows are the components, columns their
// elements; every cell not stored has its default value): its rows below `count` and columns
// below `depth`, laid out as pack_components lays out its dense form, which is never made. The
// caller has checked the CSR arrays.
PackedComponents pack_sparse_components(const Tensor& sparse, int count, int depth);

// The most components the projection of unpacked components packs at a time.
inline constexpr int kComponentsPerPack = 32;

// out[i * K + k] = sum over j < depth, increasing j, of (x[i * x_stride + j] - mean[j]) * C[k, j],
// for i < rows; without a mean (null) the subtraction is left out.
void project_rows(const float* x, int64_t x_stride, int rows, const float* mean,
                  const PackedComponents& c, float* out);

namespace reference {
// The scalar twin of project_rows, reading component k at c + k * stride.
void project_rows(const float* x, int64_t x_stride, int rows, const float* mean, const float* c,
                  int count, int depth, int64_t stride, float* out);
}  // namespace reference

// The FLOAT32 [rows, count] projection (SCALAR when 1 x 1) of x's first `depth` columns onto the
// components, as project_rows, packing kComponentsPerPack of them at a time. The caller has
// checked that rows x count fits the element cap.
Tensor linear_project(const float* x, int64_t x_stride, int rows, const float* mean, const float* c,
                      int count, int depth, int64_t stride);
// The same onto components packed beforehand.
Tensor linear_project(const float* x, int64_t x_stride, int rows, const float* mean,
                      const PackedComponents& c);

}  // namespace zyvo::rt::impl
