// The scalar twins of the row sums: eight lane sums over blocks of eight, then the rest in order.
#include "runtime/ops/features/distance_kernels.h"

#include <cmath>

namespace zyvo::rt::impl::reference {
namespace {

template <typename Term>
float lane_sum(const float* a, const float* b, int n, Term term) {
  // For n = 19 the blocks start at 0 and 8, and elements 16 to 18 go to the tail.
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    // Each lane needs its own running sum because float addition is not associative, so adding
    // straight into one total could round differently from the AVX2 register.
    for (int l = 0; l < 8; ++l) lanes[l] = lanes[l] + term(a[j + l], b[j + l]);
  }
  float tail = 0.0f;
  for (; j < n; ++j) tail = tail + term(a[j], b[j]);
  return detail::combine_lanes(lanes, tail);
}

}  // namespace

float dot(const float* a, const float* b, int n) {
  return lane_sum(a, b, n, [](float x, float y) { return x * y; });
}

float squared_distance(const float* a, const float* b, int n) {
  return lane_sum(a, b, n, [](float x, float y) {
    const float diff = x - y;
    return diff * diff;
  });
}

float abs_distance(const float* a, const float* b, int n) {
  return lane_sum(a, b, n, [](float x, float y) { return std::fabs(x - y); });
}

CosineSums cosine_sums(const float* a, const float* b, int n) {
  // Three separate passes still match the single AVX2 pass bit for bit, since no sum feeds into
  // another.
  CosineSums s;
  s.ab = dot(a, b, n);
  s.aa = dot(a, a, n);
  s.bb = dot(b, b, n);
  return s;
}

}  // namespace zyvo::rt::impl::reference
