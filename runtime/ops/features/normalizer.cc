// The row normalizer: each row divided by its L1, L2 or max norm (multiplied by its reciprocal),
// a row whose norm is not above 1e-12 (or NaN) left as it is (row_normalize.h). A row is read
// once for its norm and its output written once.
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/features/row_normalize.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

struct CellPositions;

}  // namespace

Status op_normalizer(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  const char* op_name = "zyvo.feature/Normalizer";
  if (inputs.empty() || outputs.empty()) return Status();
  const RowNorm norm = row_norm_named(attr_s(attrs, "norm", "l2"));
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
