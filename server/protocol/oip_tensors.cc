/*
 * Turns tensors into flat row-major element bytes, builds STRING and empty tensors, and picks the
 * outputs a response carries. write_element_bytes branches on the layout; its CSR branch runs
 * through write_sparse, which has encode_double convert the default, with saturate guarding the
 * integer types. element_count is the shared measure: a caller sizes its buffer from it and the
 * writers fill exactly that much. string_at and chosen_outputs hand back references and pointers
 * into their arguments, so the tensor or map must outlive the result.
 */
#include "server/protocol/oip_tensors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace zyvo_server::impl {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;

static_assert(std::endian::native == std::endian::little,
              "element bytes are exchanged in little-endian order");

// `value` converted to T, saturating at T's range; NaN gives 0.
template <typename T>
T saturate(double value) {
  // NaN compares false with both bounds, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return T{0};
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (value <= lo) return std::numeric_limits<T>::lowest();
  // hi may round up to 2^64 or 2^63; anything at or above it saturates.
  if (value >= hi) return std::numeric_limits<T>::max();
  // Strictly inside the bounds the cast drops the fraction: for int8_t, -3.9 gives -3, while 300.0
  // has already returned 127.
  return static_cast<T>(value);
}

template <typename T>
void put(unsigned char* out, T value) {
  std::memcpy(out, &value, sizeof value);
}

// The element bytes of `value` in `dtype` (elem_size(dtype) bytes at `out`).
void encode_double(DataType dtype, double value, unsigned char* out) {
  switch (dtype) {
    case DataType::BOOL:
      // NaN differs from 0.0, so it becomes 1 here, though the integer types turn it into 0.
      out[0] = value != 0.0 ? 1 : 0;
      return;
    case DataType::INT8:
      put(out, saturate<int8_t>(value));
      return;
    case DataType::INT16:
      put(out, saturate<int16_t>(value));
      return;
    case DataType::INT32:
      put(out, saturate<int32_t>(value));
      return;
    case DataType::INT64:
      put(out, saturate<int64_t>(value));
      return;
    case DataType::UINT8:
      put(out, saturate<uint8_t>(value));
      return;
    case DataType::UINT16:
      put(out, saturate<uint16_t>(value));
      return;
    case DataType::UINT32:
      put(out, saturate<uint32_t>(value));
      return;
    case DataType::UINT64:
      put(out, saturate<uint64_t>(value));
      return;
    case DataType::FLOAT32:
      put(out, static_cast<float>(value));
      return;
    case DataType::FLOAT64:
      put(out, value);
      return;
    default:
      std::memset(out, 0, zyvo::rt::elem_size(dtype));
      return;
  }
}

// Fills every cell with the default first, then overwrites the stored ones, so skipped entries
// keep the default and the last of duplicate entries wins.
void write_sparse(const Tensor& t, const Tensor::Csr& csr, size_t width, unsigned char* out) {
  unsigned char fill[8] = {};
  encode_double(t.dtype, csr.default_value, fill);
  const int64_t cells = element_count(t);
  for (int64_t i = 0; i < cells; ++i) std::memcpy(out + i * width, fill, width);
  // Row r reads indptr[r + 1], so rows + 1 offsets are needed; with fewer, the whole output stays
  // at the default.
  if (csr.indptr.size() < static_cast<size_t>(t.rows) + 1) return;
  for (int32_t r = 0; r < t.rows; ++r) {
    const int64_t begin = std::max<int64_t>(csr.indptr[r], 0);
    const int64_t end = std::min<int64_t>(csr.indptr[r + 1], csr.indices.size());
    for (int64_t k = begin; k < end; ++k) {
      const int32_t c = csr.indices[k];
      // An entry counts only if its value lies wholly within the bytes: at width 4 with 10 value
      // bytes, k = 1 ends at 8 and is copied, k = 2 would end at 12 and is skipped.
      if (c < 0 || c >= t.cols || (static_cast<size_t>(k) + 1) * width > csr.values.size()) {
        continue;
      }
      std::memcpy(out + (int64_t{r} * t.cols + c) * width, csr.values.data() + k * width, width);
    }
  }
}

}  // namespace

Tensor make_string_tensor(int32_t rows, int32_t cols, std::vector<std::string> strings) {
  strings.resize(static_cast<size_t>(int64_t{rows} * cols));
  return Tensor::from_strings(rows, cols, std::move(strings));
}

zyvo::rt::StatusOr<Tensor> tensor_without_data(std::string_view input, DataType dtype,
                                               FoldedShape folded) {
  zyvo::rt::StatusOr<TensorShape> shape = shape_without_data(input, folded);
  // Past this check the shape has no elements: [0, 4] goes on as 0 x 4, while [2, 3] and an
  // unfilled [-1, 0] are refused.
  if (!shape.ok()) return shape.status();
  const TensorShape s = shape.value();
  if (dtype == DataType::STRING) return make_string_tensor(s.rows, s.cols, {});
  return Tensor::dense(dtype, s.rows, s.cols);
}

const std::string& string_at(const Tensor& tensor, int64_t index) {
  // Static, so the reference returned for a missing position stays valid after the call.
  static const std::string kEmpty;
  const std::vector<std::string>& strings = tensor.str_data();
  return index >= 0 && static_cast<uint64_t>(index) < strings.size() ? strings[index] : kEmpty;
}

int64_t element_count(const Tensor& tensor) {
  // Tested before multiplying, as -1 x -1 would otherwise count as one element.
  if (tensor.rows < 0 || tensor.cols < 0) return 0;
  return int64_t{tensor.rows} * tensor.cols;
}

void write_element_bytes(const Tensor& t, unsigned char* out) {
  const size_t width = zyvo::rt::elem_size(t.dtype);
  const uint64_t need = static_cast<uint64_t>(element_count(t)) * width;
  if (need == 0) return;
  switch (t.layout) {
    case TensorLayout::SCALAR:
      // The inline scalar supplies the first element only; any further cells of the shape stay
      // zero.
      std::memset(out, 0, need);
      std::memcpy(out, t.scalar, width);
      return;
    case TensorLayout::SPARSE_CSR:
      if (t.extras && t.extras->csr) {
        write_sparse(t, *t.extras->csr, width, out);
      } else {
        std::memset(out, 0, need);
      }
      return;
    case TensorLayout::DENSE:
    default: {
      // A view holds whatever its shape says; an owned store holds what it says it holds.
      const bool view = t.extras && t.extras->external;
      // With need 16 and an owned store of 12 bytes, 12 are copied and the last 4 zeroed.
      const uint64_t have = view ? need : std::min<uint64_t>(need, t.store.nbytes);
      const void* src = t.data();
      const uint64_t copied = src ? have : 0;
      if (copied) std::memcpy(out, src, copied);
      if (copied < need) std::memset(out + copied, 0, need - copied);
      return;
    }
  }
}

std::vector<NamedTensor> chosen_outputs(const zyvo::rt::TensorMap& outputs,
                                        const std::vector<zyvo::rt::OutputSpec>& specs) {
  std::vector<NamedTensor> chosen;
  if (specs.empty()) {
    chosen.reserve(outputs.size());
    // Binding by reference makes these the addresses of the map's own entries, not of a loop copy.
    for (const auto& [name, tensor] : outputs) chosen.emplace_back(&name, &tensor);
    return chosen;
  }
  chosen.reserve(specs.size());
  for (const zyvo::rt::OutputSpec& spec : specs) {
    const auto it = outputs.find(spec.name);
    // A name the map lacks is skipped, so the result can be shorter than specs; a repeated name is
    // listed again.
    if (it != outputs.end()) chosen.emplace_back(&it->first, &it->second);
  }
  return chosen;
}

}  // namespace zyvo_server::impl
