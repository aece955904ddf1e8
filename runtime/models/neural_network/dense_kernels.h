// The per-layer kernels of the dense neural network: a register-blocked matrix product with AVX2
// fused multiply-adds (float and double) and the vector ReLU, with scalar twins in
// zyvo::rt::impl::reference. Each output sums its inputs in index order with one fused
// multiply-add per step and adds the bias last, so kernel and twin agree bit for bit. Pure
// functions over caller-owned arrays; safe from any thread.
#pragma once

#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {

// Lanes of one AVX2 vector of T: the unit count of a packed layer is a multiple of this.
template <FloatOrDouble T>
inline constexpr int kNetworkLanes = sizeof(T) == 4 ? 8 : 4;

// C[r·ldc + o] = bias[o] + Σ_i A[r·lda + i]·Wt[i·units + o] for r < rows and o < units.
// Wt holds the layer's weights transposed, n_in rows of `units` values; `units` is a multiple of
// kNetworkLanes<T>; bias holds `units` values. Blocks of six rows by two vectors of units; a
// single row is the matrix-vector form of the same product, up to eight vectors of units a pass.
template <FloatOrDouble T>
void dense_layer(const T* A, int lda, int rows, const T* Wt, const T* bias, int n_in, int units,
                 T* C, int ldc);

// x becomes x when x > 0, else 0, for n values; NaN becomes 0.
template <FloatOrDouble T>
void relu(T* x, int n);

namespace reference {

template <FloatOrDouble T>
void dense_layer(const T* A, int lda, int rows, const T* Wt, const T* bias, int n_in, int units,
                 T* C, int ldc);

template <FloatOrDouble T>
void relu(T* x, int n);

}  // namespace reference
}  // namespace zyvo::rt::impl
