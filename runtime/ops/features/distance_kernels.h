// Single-precision sums over two rows of equal length, shared by the nearest-neighbour operator and
// kernel PCA: dot product, squared Euclidean distance, Manhattan distance and the three sums of a
// cosine distance. The AVX2 kernels keep eight lane sums over blocks of eight elements, add the
// elements past the last block in order, and combine them in one fixed order; the scalar twins in
// namespace reference follow the same order, so both give the same bits (NaN payloads aside).
// Pure functions over caller-owned arrays; safe from any thread.
#pragma once

namespace zyvo::rt::impl {

struct CosineSums {
  float ab = 0.0f;  // sum a_j * b_j
  float aa = 0.0f;  // sum a_j^2
  float bb = 0.0f;  // sum b_j^2
};

float dot(const float* a, const float* b, int n);
float squared_distance(const float* a, const float* b, int n);
float abs_distance(const float* a, const float* b, int n);
CosineSums cosine_sums(const float* a, const float* b, int n);

namespace reference {
float dot(const float* a, const float* b, int n);
float squared_distance(const float* a, const float* b, int n);
float abs_distance(const float* a, const float* b, int n);
CosineSums cosine_sums(const float* a, const float* b, int n);
}  // namespace reference

namespace detail {
// The fixed combination of eight lane sums and the sum of the elements past the last block.
inline float combine_lanes(const float* lanes, float tail) {
  const float s0 = lanes[0] + lanes[4];
  const float s1 = lanes[1] + lanes[5];
  const float s2 = lanes[2] + lanes[6];
  const float s3 = lanes[3] + lanes[7];
  return ((s0 + s2) + (s1 + s3)) + tail;
}
}  // namespace detail

}  // namespace zyvo::rt::impl
