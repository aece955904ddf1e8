// Comparing two answers to the same request cell by cell: the same outcome, outputs, shapes and
// bits (any NaN equals any NaN, 0 and -0 differ), a failure naming the model, the output and the
// two ways the rows took.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::testing {

// Bit-equal numbers; any NaN equals any NaN, but 0 and -0 differ.
inline bool same_bits(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Shape, layout, element type and every byte of two numeric tensors, or every string of two
// STRING ones.
inline bool same_bits(const Tensor& a, const Tensor& b) {
  if (a.dtype != b.dtype || a.rows != b.rows || a.cols != b.cols || a.layout != b.layout) {
    return false;
  }
  if (a.dtype == DataType::STRING) return a.str_data() == b.str_data();
  const size_t bytes = static_cast<size_t>(a.rows) * a.cols * Tensor::elem_size(a.dtype);
  return bytes == 0 || std::memcmp(a.data(), b.data(), bytes) == 0;
}

// Bit-equal cells (same_bits), or equal strings.
inline bool same_cell(const Tensor& a, int ra, int ca, const Tensor& b, int rb, int cb) {
  if (a.dtype == DataType::STRING) {
    return a.str_data()[static_cast<size_t>(ra) * a.cols + ca] ==
           b.str_data()[static_cast<size_t>(rb) * b.cols + cb];
  }
  return same_bits(a.get(ra, ca), b.get(rb, cb));
}

inline std::string cell_text(const Tensor& t, int r, int c) {
  if (t.dtype == DataType::STRING)
    return "'" + t.str_data()[static_cast<size_t>(r) * t.cols + c] + "'";
  std::ostringstream text;
  text.precision(17);
  text << t.get(r, c);
  return text.str();
}

inline std::string shape_text(const Tensor& t) {
  return std::to_string(t.rows) + " x " + std::to_string(t.cols) + " type " +
         std::to_string(static_cast<int>(t.dtype)) + " layout " +
         std::to_string(static_cast<int>(t.layout));
}

// What one comparison is about: the model and the two ways its rows took.
struct Ways {
  std::string model;
  std::string first;
  std::string second;
  std::string about(const std::string& output) const {
    return model + ", output '" + output + "', " + first + " vs " + second;
  }
};

// Two answers for the same rows (starting at row `first_row` of the inputs): the same outcome,
// outputs, shapes and bits.
inline void expect_same_answer(const Ways& ways, const StatusOr<TensorMap>& a,
                               const StatusOr<TensorMap>& b, int first_row) {
  if (a.ok() != b.ok()) {
    ADD_FAILURE() << ways.about("-") << ": " << (a.ok() ? "ok" : a.message()) << " vs "
                  << (b.ok() ? "ok" : b.message());
    return;
  }
  if (!a.ok()) return;
  const TensorMap& x = a.value();
  const TensorMap& y = b.value();
  for (const auto& [name, _] : y) {
    if (!x.count(name)) ADD_FAILURE() << ways.about(name) << ": only in the second";
  }
  for (const auto& [name, t] : x) {
    const auto it = y.find(name);
    if (it == y.end()) {
      ADD_FAILURE() << ways.about(name) << ": only in the first";
      continue;
    }
    const Tensor& u = it->second;
    if (t.rows != u.rows || t.cols != u.cols || t.dtype != u.dtype || t.layout != u.layout) {
      ADD_FAILURE() << ways.about(name) << ": shape " << shape_text(t) << " vs " << shape_text(u);
      continue;
    }
    if (t.layout == TensorLayout::SPARSE_CSR) {
      const auto& p = *t.extras->csr;
      const auto& q = *u.extras->csr;
      if (p.values != q.values || p.indices != q.indices || p.indptr != q.indptr ||
          !same_bits(p.default_value, q.default_value)) {
        ADD_FAILURE() << ways.about(name) << ": other stored cells";
      }
      continue;
    }
    for (int r = 0; r < t.rows; ++r) {
      for (int c = 0; c < t.cols; ++c) {
        if (same_cell(t, r, c, u, r, c)) continue;
        ADD_FAILURE() << ways.about(name) << ": row " << first_row + r << " column " << c << ": "
                      << cell_text(t, r, c) << " vs " << cell_text(u, r, c);
        r = t.rows;
        break;
      }
    }
  }
}

}  // namespace zyvo::rt::testing
