// Dot products behind the linear model's scores: the AVX2/FMA kernels in zyvo::rt::impl and their
// scalar twins in zyvo::rt::impl::reference, which sum in plain order and so may differ from the
// kernels in the last bits. Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cstdint>

#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {

// Σ a[i]·b[i] over n elements (n >= 0): four vector partial sums over blocks of 32 floats or 16
// doubles, added together, then single vector steps and scalar fused multiply-adds for the tail.
template <FloatOrDouble T>
T dot(const T* a, const T* b, int n);

// The dot products of four rows with one coefficient row: row q starts at x + q·stride, and
// out[q] receives its sum, bit for bit dot(row q, w, n). Each coefficient load serves the four
// rows.
template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out);

// dot(x, w, n) of a row x of ones at `columns` (ascending, distinct, each in [0, n)) and zeros
// elsewhere, bit for bit, without reading the zeros: each w at a column of ones is added in the
// lane and order dot gives it. Exact only where every w[i] is finite, since a zero times an
// infinity or a NaN is NaN in dot.
template <FloatOrDouble T>
T dot_of_ones(const int32_t* columns, int count, const T* w, int n);

namespace reference {

// Σ a[i]·b[i] as a sequential chain of fused multiply-adds from 0.
template <FloatOrDouble T>
T dot(const T* a, const T* b, int n);

// reference::dot of each of the four rows.
template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out);

}  // namespace reference
}  // namespace zyvo::rt::impl
