#include "runtime/models/linear/dot_kernels.h"

#include <cmath>
#include <cstddef>

#include "runtime/models/common/simd_lanes.h"

namespace zyvo::rt::impl {

template <FloatOrDouble T>
T dot(const T* a, const T* b, int n) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  typename S::V s0 = S::zero(), s1 = S::zero(), s2 = S::zero(), s3 = S::zero();
  int i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    s0 = S::fmadd(S::load(a + i), S::load(b + i), s0);
    s1 = S::fmadd(S::load(a + i + L), S::load(b + i + L), s1);
    s2 = S::fmadd(S::load(a + i + 2 * L), S::load(b + i + 2 * L), s2);
    s3 = S::fmadd(S::load(a + i + 3 * L), S::load(b + i + 3 * L), s3);
  }
  typename S::V s = S::add(S::add(s0, s1), S::add(s2, s3));
  for (; i + L <= n; i += L) s = S::fmadd(S::load(a + i), S::load(b + i), s);
  T total = S::sum(s);
  for (; i < n; ++i) total = std::fma(a[i], b[i], total);
  return total;
}

template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  const size_t step = static_cast<size_t>(stride);
  const T* r0 = x;
  const T* r1 = x + step;
  const T* r2 = x + 2 * step;
  const T* r3 = x + 3 * step;
  // Two accumulators per row keep eight independent chains in flight.
  typename S::V a0 = S::zero(), a1 = S::zero(), a2 = S::zero(), a3 = S::zero();
  typename S::V b0 = S::zero(), b1 = S::zero(), b2 = S::zero(), b3 = S::zero();
  int i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    const typename S::V w0 = S::load(w + i);
    const typename S::V w1 = S::load(w + i + L);
    a0 = S::fmadd(S::load(r0 + i), w0, a0);
    a1 = S::fmadd(S::load(r1 + i), w0, a1);
    a2 = S::fmadd(S::load(r2 + i), w0, a2);
    a3 = S::fmadd(S::load(r3 + i), w0, a3);
    b0 = S::fmadd(S::load(r0 + i + L), w1, b0);
    b1 = S::fmadd(S::load(r1 + i + L), w1, b1);
    b2 = S::fmadd(S::load(r2 + i + L), w1, b2);
    b3 = S::fmadd(S::load(r3 + i + L), w1, b3);
  }
  for (; i + L <= n; i += L) {
    const typename S::V w0 = S::load(w + i);
    a0 = S::fmadd(S::load(r0 + i), w0, a0);
    a1 = S::fmadd(S::load(r1 + i), w0, a1);
    a2 = S::fmadd(S::load(r2 + i), w0, a2);
    a3 = S::fmadd(S::load(r3 + i), w0, a3);
  }
  T t0 = S::sum(S::add(a0, b0)), t1 = S::sum(S::add(a1, b1));
  T t2 = S::sum(S::add(a2, b2)), t3 = S::sum(S::add(a3, b3));
  for (; i < n; ++i) {
    t0 = std::fma(r0[i], w[i], t0);
    t1 = std::fma(r1[i], w[i], t1);
    t2 = std::fma(r2[i], w[i], t2);
    t3 = std::fma(r3[i], w[i], t3);
  }
  out[0] = t0;
  out[1] = t1;
  out[2] = t2;
  out[3] = t3;
}

namespace reference {

template <FloatOrDouble T>
T dot(const T* a, const T* b, int n) {
  T total = 0;
  for (int i = 0; i < n; ++i) total = std::fma(a[i], b[i], total);
  return total;
}

template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out) {
  for (int q = 0; q < 4; ++q) out[q] = reference::dot(x + static_cast<size_t>(q) * stride, w, n);
}

template float dot(const float*, const float*, int);
template double dot(const double*, const double*, int);
template void dot_four_rows(const float*, int, const float*, int, float*);
template void dot_four_rows(const double*, int, const double*, int, double*);

}  // namespace reference

template float dot(const float*, const float*, int);
template double dot(const double*, const double*, int);
template void dot_four_rows(const float*, int, const float*, int, float*);
template void dot_four_rows(const double*, int, const double*, int, double*);

}  // namespace zyvo::rt::impl
