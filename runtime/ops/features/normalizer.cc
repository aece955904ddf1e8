// The row normalizer: each row divided by its L1, L2 or max norm (multiplied by its reciprocal),
// a row whose norm is not above 1e-12 (or NaN) left as it is. A row is read once for its norm and
// its output written once: a cell whose bits are all zero (+0) adds nothing to any of the norms,
// in any order, and stays +0 when scaled, so a row of few other cells is summed and scaled over
// those alone, in column order, with the bits of the sum over every cell.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

enum class Norm { L1, MAX, L2 };

// The positions of the cells of `row` whose bits are not all zero, ascending; their count.
template <typename T>
int64_t nonzero_cells(const T* row, int64_t cols, uint32_t* positions) {
  using Bits = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
  int64_t count = 0;
  for (int64_t j = 0; j < cols; ++j) {
    Bits bits;
    std::memcpy(&bits, row + j, sizeof bits);
    positions[count] = static_cast<uint32_t>(j);
    count += bits != 0 ? 1 : 0;
  }
  return count;
}

template <typename T>
void add_to_norm(Norm norm, T& n, T v) {
  if (norm == Norm::L1) {
    n += std::fabs(v);
  } else if (norm == Norm::MAX) {
    // A NaN element fails the comparison and leaves the maximum.
    const T a = std::fabs(v);
    n = a > n ? a : n;
  } else {
    n += v * v;
  }
}

struct CellPositions;

// Row `in` normalised into `out` (which may be `in`).
template <typename T>
void normalize_row(Norm norm, const T* in, T* out, int64_t cols, uint32_t* positions) {
  const T threshold = static_cast<T>(1e-12);
  const int64_t count = nonzero_cells(in, cols, positions);
  const bool sparse = count * 2 <= cols;
  T n = 0;
  if (sparse) {
    for (int64_t k = 0; k < count; ++k) add_to_norm(norm, n, in[positions[k]]);
  } else {
    for (int64_t j = 0; j < cols; ++j) add_to_norm(norm, n, in[j]);
  }
  if (norm == Norm::L2) n = std::sqrt(n);
  if (!(n > threshold)) {  // also a NaN norm
    if (out != in) std::memcpy(out, in, static_cast<size_t>(cols) * sizeof(T));
    return;
  }
  const T r = T(1) / n;
  if (!sparse) {
    for (int64_t j = 0; j < cols; ++j) out[j] = in[j] * r;
    return;
  }
  // r is positive (n is above 0, and +inf gives +0), so +0 cells stay +0.
  if (out != in) std::memset(out, 0, static_cast<size_t>(cols) * sizeof(T));
  for (int64_t k = 0; k < count; ++k) out[positions[k]] = in[positions[k]] * r;
}

}  // namespace

Status op_normalizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  const char* op_name = "zyvo.feature/Normalizer";
  if (inputs.empty() || outputs.empty()) return Status();
  const std::string text = attr_s(attrs, "norm", "l2");
  const Norm norm = text == "l1" ? Norm::L1 : text == "max" ? Norm::MAX : Norm::L2;
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, op_name);
  if (!formed.ok()) return formed.status();
  FeatureMatrix& x = formed.value();
  const int rows = n_rows > 0 ? n_rows : 0;  // form() guarantees X has at least these rows
  // X with its shape and layout: its own conversion scaled in place, or a store input written
  // once into a fresh tensor (the rows past the run's, if it has any, copied as they are).
  const bool in_place = !x.borrowed();
  const bool f64 = x.is_f64();
  const Tensor& source = x.tensor();
  Tensor out = in_place ? x.take() : Tensor::uninitialized(source.dtype, source.rows, source.cols);
  const auto normalize = [&](auto tag) {
    using T = decltype(tag);
    const int64_t cols = out.cols;
    const T* in =
        static_cast<const T*>(in_place ? static_cast<const Tensor&>(out).data() : source.data());
    T* target = static_cast<T*>(out.mutable_data());
    ScratchBuffer<uint32_t> positions =
        thread_scratch<uint32_t, CellPositions>(static_cast<size_t>(cols > 0 ? cols : 0));
    for (int64_t i = 0; i < rows; ++i) {
      normalize_row(norm, in + i * cols, target + i * cols, cols, positions.data());
    }
    if (!in_place && out.rows > rows) {
      std::memcpy(target + rows * cols, in + rows * cols,
                  static_cast<size_t>((out.rows - rows) * cols) * sizeof(T));
    }
  };
  if (f64) {
    normalize(double{});
  } else {
    normalize(float{});
  }
  store_output(store, outputs, std::move(out));
  return Status();
}

}  // namespace zyvo::rt::impl
