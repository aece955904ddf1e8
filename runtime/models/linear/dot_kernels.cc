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

namespace {

// dot's four partial sums of one row.
template <FloatOrDouble T>
struct PartialSums {
  using S = SimdLanes<T>;
  typename S::V s0 = S::zero(), s1 = S::zero(), s2 = S::zero(), s3 = S::zero();

  // One block of 4 lanes-wide steps at element i, the coefficients already loaded.
  void block(const T* row, int i, typename S::V w0, typename S::V w1, typename S::V w2,
             typename S::V w3) {
    constexpr int L = S::kLanes;
    s0 = S::fmadd(S::load(row + i), w0, s0);
    s1 = S::fmadd(S::load(row + i + L), w1, s1);
    s2 = S::fmadd(S::load(row + i + 2 * L), w2, s2);
    s3 = S::fmadd(S::load(row + i + 3 * L), w3, s3);
  }
  typename S::V merged() const { return S::add(S::add(s0, s1), S::add(s2, s3)); }
};

}  // namespace

template <FloatOrDouble T>
void dot_four_rows(const T* x, int stride, const T* w, int n, T* out) {
  using S = SimdLanes<T>;
  constexpr int L = S::kLanes;
  const size_t step = static_cast<size_t>(stride);
  const T* rows[4] = {x, x + step, x + 2 * step, x + 3 * step};
  // Every row takes dot's steps in dot's order, so its sum is the one dot gives it alone: which
  // rows share a call never changes a score.
  PartialSums<T> p0, p1, p2, p3;
  int i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    const typename S::V w0 = S::load(w + i), w1 = S::load(w + i + L);
    const typename S::V w2 = S::load(w + i + 2 * L), w3 = S::load(w + i + 3 * L);
    p0.block(rows[0], i, w0, w1, w2, w3);
    p1.block(rows[1], i, w0, w1, w2, w3);
    p2.block(rows[2], i, w0, w1, w2, w3);
    p3.block(rows[3], i, w0, w1, w2, w3);
  }
  typename S::V s[4] = {p0.merged(), p1.merged(), p2.merged(), p3.merged()};
  for (; i + L <= n; i += L) {
    const typename S::V wv = S::load(w + i);
    for (int q = 0; q < 4; ++q) s[q] = S::fmadd(S::load(rows[q] + i), wv, s[q]);
  }
  for (int q = 0; q < 4; ++q) {
    T total = S::sum(s[q]);
    for (int k = i; k < n; ++k) total = std::fma(rows[q][k], w[k], total);
    out[q] = total;
  }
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
