// e^x over a run of values, eight floats or four doubles per step, with the bits std::exp gives:
// the C library's own method (a reduction by ln 2 / 128 worked in double, the table of
// exp_table.h, a short polynomial, the same fused multiply-adds in the same places), run in the
// lanes of a vector. Values outside the method's main range (float: |x| >= 88 and NaN; double:
// |x| >= 512, infinities and NaN) take std::exp itself, so every result is std::exp's. The
// scalar twin in zyvo::rt::impl::reference is std::exp. Used by the SVM kernel rows. Pure
// functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cmath>
#include <cstddef>

#include "runtime/core/float_or_double.h"

namespace zyvo::rt::impl {

// values[i] = std::exp(values[i]) for i < n.
template <FloatOrDouble T>
void exp_in_place(T* values, size_t n);

namespace reference {

template <FloatOrDouble T>
void exp_in_place(T* values, size_t n) {
  for (size_t i = 0; i < n; ++i) values[i] = std::exp(values[i]);
}

}  // namespace reference
}  // namespace zyvo::rt::impl
