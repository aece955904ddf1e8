/*
 * Turns raw model scores into output values in place. The file's kind number is mapped to the
 * runtime enum first; apply_post_transform then picks one loop for that kind. Links that treat
 * each score alone go through for_each_value, while softmax and the two-column sigmoid go row by
 * row, because their outputs depend on a value's place in its row. No state survives a call. The
 * template bodies live here, so only the float and double versions instantiated at the end can be
 * linked.
 */
#include "runtime/models/common/post_transform.h"

#include <cmath>
#include <cstdint>

namespace zyvo::rt::impl {

PostTransform post_transform_from_file(int file_value) {
  // Indexed by the file value minus 2 (SIGMOID 2 ... LOGLOG 10).
  static constexpr uint8_t kFromFile[9] = {1, 9, 2, 4, 5, 3, 6, 7, 8};
  // Unsigned wraparound folds both ends of the range into one test: 1 becomes 4294967295 and falls
  // out as IDENTITY, while 4 becomes index 2, which holds 2, SOFTMAX.
  const unsigned index = static_cast<unsigned>(file_value) - 2u;
  if (index >= 9u) return PostTransform::IDENTITY;
  return static_cast<PostTransform>(kFromFile[index]);
}

template <typename T>
T probit(T p) {
  // Both bounds stay strictly between 0 and 1 even when rounded to float, so the logarithm below
  // never receives 0.
  const T kLow = static_cast<T>(1e-7);
  const T kHigh = static_cast<T>(0.9999999);
  // Written so that NaN fails the first test and takes the upper bound.
  if (!(p < kHigh)) {
    p = kHigh;
  } else if (!(p > kLow)) {
    p = kLow;
  }
  // The approximation serves the lower half only, so p from 0.5 up is mirrored and the sign
  // turned: 0.975 is evaluated at q = 0.025 and gives about 1.96, and 0.025 itself gives about
  // -1.96.
  T q = p;
  T sign = T(-1);
  if (!(p < T(0.5))) {
    q = T(1) - p;
    sign = T(1);
  }
  const T c0 = T(2.515517), c1 = T(0.802853), c2 = T(0.010328);
  const T d1 = T(1.432788), d2 = T(0.189269), d3 = T(0.001308);
  // w itself, not t·t: the square of the rounded root differs from w in the last bit.
  const T w = T(-2) * std::log(q);
  const T t = std::sqrt(w);
  const T z = t - (c0 + c1 * t + c2 * w) / (T(1) + d1 * t + d2 * w + d3 * w * t);
  return sign * z;
}

namespace {

template <typename T>
T sigmoid(T x) {
  return T(1) / (T(1) + std::exp(-x));
}

// Applies `f` to each of the n values; n < 1 does nothing.
template <typename T, typename F>
void for_each_value(T* data, int64_t n, F f) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    data[i] = f(data[i]);
    data[i + 1] = f(data[i + 1]);
    data[i + 2] = f(data[i + 2]);
    data[i + 3] = f(data[i + 3]);
  }
  for (; i < n; ++i) data[i] = f(data[i]);
}

template <typename T>
void softmax_rows(T* data, int rows, int cols) {
  if (cols < 1) return;
  for (int r = 0; r < rows; ++r) {
    T* row = data + static_cast<int64_t>(r) * cols;
    // Shifting by the maximum leaves the ratios unchanged and makes the largest exponent 0, so
    // large finite scores cannot overflow: a row of 1000, 1000 gives 1 and 1, sum 2, hence 0.5
    // each.
    T m = row[0];
    for (int c = 1; c < cols; ++c) {
      if (row[c] > m) m = row[c];
    }
    T sum = 0;
    for (int c = 0; c < cols; ++c) {
      row[c] = std::exp(row[c] - m);
      sum += row[c];
    }
    const T inv = T(1) / sum;
    for (int c = 0; c < cols; ++c) row[c] *= inv;
  }
}

template <typename T>
void sigmoid_binary_rows(T* data, int rows) {
  for (int r = 0; r < rows; ++r) {
    T* row = data + 2 * static_cast<int64_t>(r);
    // The row's second value is overwritten without being read.
    const T s = sigmoid(row[0]);
    row[0] = T(1) - s;
    row[1] = s;
  }
}

}  // namespace

template <typename T>
void apply_post_transform(T* data, int rows, int cols, PostTransform kind) {
  // Widened before multiplying, since rows times cols can exceed the int range.
  const int64_t n = static_cast<int64_t>(rows) * cols;
  switch (kind) {
    case PostTransform::IDENTITY:
      return;
    case PostTransform::SIGMOID:
    case PostTransform::LOGIT:
      for_each_value(data, n, [](T x) { return sigmoid(x); });
      return;
    case PostTransform::EXP:
      for_each_value(data, n, [](T x) { return std::exp(x); });
      return;
    case PostTransform::PROBIT:
      for_each_value(data, n, [](T x) { return probit(x); });
      return;
    case PostTransform::CLOGLOG:
      for_each_value(data, n, [](T x) { return T(1) - std::exp(-std::exp(x)); });
      return;
    case PostTransform::CAUCHIT:
      for_each_value(data, n, [](T x) { return std::fma(T(0.318309886), std::atan(x), T(0.5)); });
      return;
    case PostTransform::LOGLOG:
      for_each_value(data, n, [](T x) { return std::exp(-std::exp(-x)); });
      return;
    case PostTransform::SOFTMAX:
      if (rows >= 1) softmax_rows(data, rows, cols);
      return;
    case PostTransform::SIGMOID_BINARY:
      sigmoid_binary_rows(data, rows);
      return;
  }
}

template float probit<float>(float);
template double probit<double>(double);
template void apply_post_transform<float>(float*, int, int, PostTransform);
template void apply_post_transform<double>(double*, int, int, PostTransform);

}  // namespace zyvo::rt::impl
