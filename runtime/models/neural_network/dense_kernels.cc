/*
 * Multiplies rows of inputs by transposed weights, adds the bias and applies ReLU, once with
 * vector code and once as plain scalar loops. dense_layer cuts the units into column panels and
 * the rows into blocks; dense_rows and dense_one_row turn the run-time block size into template
 * arguments, so dense_block works with loop bounds fixed at compile time. dense_block does all the
 * vector arithmetic of the product and writes a block's outputs only after every input has been
 * summed. No state is kept between calls.
 */
#include "runtime/models/neural_network/dense_kernels.h"

#include <cmath>
#include <cstddef>

#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {
namespace {

// Six rows by two vectors take 12 accumulators; two weight vectors and one broadcast value bring
// that to 15 of the 16 AVX2 registers. A larger block would spill accumulators to memory inside
// the inner loop.
constexpr int kBlockRows = 6;
constexpr int kBlockVectors = 2;

// One block of MR rows by NV vectors of units: MR·NV accumulators stay in registers while the
// inputs stream past, one broadcast per row and one weight load per vector at each input.
template <FloatOrDouble T, int MR, int NV>
void dense_block(const T* A, size_t lda, const T* Wt, size_t units, int n_in, const T* bias, T* C,
                 size_t ldc) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  typename S::V acc[MR][NV];
#pragma GCC unroll 8
  for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[m][v] = S::zero();
  }
  // With n_in = 0 this loop does not run and the outputs are the bias alone.
  for (int i = 0; i < n_in; ++i) {
    typename S::V w[NV];
#pragma GCC unroll 8
    // The weights from one input to neighbouring units lie side by side, so one load fills all
    // lanes. With 16 units and 8 lanes, input 2 and vector 1 start at 2·16 + 8 = 40.
    for (int v = 0; v < NV; ++v) w[v] = S::load(Wt + i * units + v * L);
#pragma GCC unroll 8
    for (int m = 0; m < MR; ++m) {
      const typename S::V a = S::broadcast(A[m * lda + i]);
#pragma GCC unroll 8
      // Each lane takes exactly one fused step per input, in index order, so its rounding does not
      // depend on the block shape. Splitting or reordering the sum would lose the bit equality
      // with the reference.
      for (int v = 0; v < NV; ++v) acc[m][v] = S::fmadd(a, w[v], acc[m][v]);
    }
  }
#pragma GCC unroll 8
  for (int m = 0; m < MR; ++m) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      // The bias comes last, as in the reference; starting the accumulators from it would round
      // differently. Whole vectors are stored, so C needs room for the padded unit count in each
      // row.
      S::store(C + m * ldc + v * L, S::add(acc[m][v], S::load(bias + v * L)));
    }
  }
}

template <FloatOrDouble T, int NV>
void dense_rows(int rows, const T* A, size_t lda, const T* Wt, size_t units, int n_in,
                const T* bias, T* C, size_t ldc) {
  switch (rows) {
    case 1:
      return dense_block<T, 1, NV>(A, lda, Wt, units, n_in, bias, C, ldc);
    case 2:
      return dense_block<T, 2, NV>(A, lda, Wt, units, n_in, bias, C, ldc);
    case 3:
      return dense_block<T, 3, NV>(A, lda, Wt, units, n_in, bias, C, ldc);
    case 4:
      return dense_block<T, 4, NV>(A, lda, Wt, units, n_in, bias, C, ldc);
    case 5:
      return dense_block<T, 5, NV>(A, lda, Wt, units, n_in, bias, C, ldc);
    // Stands for exactly six rows. The caller must pass 1 to 6, since any other value would also
    // read and write six rows.
    default:
      return dense_block<T, kBlockRows, NV>(A, lda, Wt, units, n_in, bias, C, ldc);
  }
}

// One row (the matrix-vector form): up to kRowVectors vectors of units per pass, so enough
// independent accumulator chains cover the latency of the fused multiply-add.
constexpr int kRowVectors = 8;

// Both strides are passed as 0 because the row index inside dense_block is always 0 here.
// `vectors` must be 1 to 8, as the default case always handles eight.
template <FloatOrDouble T>
void dense_one_row(const T* a, const T* Wt, size_t units, int n_in, const T* bias, T* c,
                   int vectors) {
  switch (vectors) {
    case 1:
      return dense_block<T, 1, 1>(a, 0, Wt, units, n_in, bias, c, 0);
    case 2:
      return dense_block<T, 1, 2>(a, 0, Wt, units, n_in, bias, c, 0);
    case 3:
      return dense_block<T, 1, 3>(a, 0, Wt, units, n_in, bias, c, 0);
    case 4:
      return dense_block<T, 1, 4>(a, 0, Wt, units, n_in, bias, c, 0);
    case 5:
      return dense_block<T, 1, 5>(a, 0, Wt, units, n_in, bias, c, 0);
    case 6:
      return dense_block<T, 1, 6>(a, 0, Wt, units, n_in, bias, c, 0);
    case 7:
      return dense_block<T, 1, 7>(a, 0, Wt, units, n_in, bias, c, 0);
    default:
      return dense_block<T, 1, kRowVectors>(a, 0, Wt, units, n_in, bias, c, 0);
  }
}

}  // namespace

template <FloatOrDouble T>
void dense_layer(const T* A, int lda, int rows, const T* Wt, const T* bias, int n_in, int units,
                 T* C, int ldc) {
  constexpr int L = kNetworkLanes<T>;
  const size_t a_stride = static_cast<size_t>(lda);
  const size_t c_stride = static_cast<size_t>(ldc);
  const size_t w_stride = static_cast<size_t>(units);
  if (rows == 1) {
    for (int o = 0; o < units; o += kRowVectors * L) {
      // For 80 float units the first pass takes 8 vectors (10 are left, capped) and the second, at
      // unit 64, takes the remaining 2. This counts on `units` being a multiple of the lane count:
      // a smaller remainder would give 0 and fall into the eight-vector case.
      const int vectors = (units - o) / L < kRowVectors ? (units - o) / L : kRowVectors;
      dense_one_row(A, Wt + o, w_stride, n_in, bias + o, C + o, vectors);
    }
    return;
  }
  // Column panels outside, rows inside: one panel of weights serves every row of the call.
  for (int o = 0; o < units; o += kBlockVectors * L) {
    // A panel that is not full holds exactly one vector, again because `units` is a multiple of L.
    // With 24 units and 8 lanes the panels start at 0 (two vectors) and 16 (one).
    const bool full = o + kBlockVectors * L <= units;
    for (int r = 0; r < rows; r += kBlockRows) {
      // 14 rows are handled as blocks of 6, 6 and 2.
      const int block = rows - r < kBlockRows ? rows - r : kBlockRows;
      const T* a = A + r * a_stride;
      T* c = C + r * c_stride + o;
      if (full) {
        dense_rows<T, kBlockVectors>(block, a, a_stride, Wt + o, w_stride, n_in, bias + o, c,
                                     c_stride);
      } else {
        dense_rows<T, 1>(block, a, a_stride, Wt + o, w_stride, n_in, bias + o, c, c_stride);
      }
    }
  }
}

template <FloatOrDouble T>
void relu(T* x, int n) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  const typename S::V zero = S::zero();
  int i = 0;
  // max(x, 0) answers its second operand for NaN: the order of the operands matters.
  for (; i + L <= n; i += L) S::store(x + i, S::max(S::load(x + i), zero));
  // The tail allows an n that is not a multiple of L. NaN > 0 is false, so NaN becomes 0 here just
  // as in the vector loop.
  for (; i < n; ++i) x[i] = x[i] > T(0) ? x[i] : T(0);
}

namespace reference {

template <FloatOrDouble T>
void dense_layer(const T* A, int lda, int rows, const T* Wt, const T* bias, int n_in, int units,
                 T* C, int ldc) {
  for (int r = 0; r < rows; ++r) {
    const T* a = A + static_cast<size_t>(r) * lda;
    for (int o = 0; o < units; ++o) {
      T sum = 0;
      // std::fma rounds once per step like the vector instruction; a separate multiply and add
      // would round twice and could differ in the last bit.
      for (int i = 0; i < n_in; ++i)
        sum = std::fma(a[i], Wt[static_cast<size_t>(i) * units + o], sum);
      C[static_cast<size_t>(r) * ldc + o] = sum + bias[o];
    }
  }
}

template <FloatOrDouble T>
void relu(T* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = x[i] > T(0) ? x[i] : T(0);
}

template void dense_layer(const float*, int, int, const float*, const float*, int, int, float*,
                          int);
template void dense_layer(const double*, int, int, const double*, const double*, int, int, double*,
                          int);
template void relu(float*, int);
template void relu(double*, int);

}  // namespace reference

// The template bodies are in this .cc, so callers elsewhere can link only against the types
// instantiated here.
template void dense_layer(const float*, int, int, const float*, const float*, int, int, float*,
                          int);
template void dense_layer(const double*, int, int, const double*, const double*, int, int, double*,
                          int);
template void relu(float*, int);
template void relu(double*, int);

}  // namespace zyvo::rt::impl
