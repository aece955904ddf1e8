#include "runtime/models/common/node_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {
namespace {

// Copies rows 0..rows-1 of a dense (or SCALAR) tensor of the result's element type into columns
// [offset, offset + cols) of the rows x width result.
void copy_rows(const Tensor& input, int rows, unsigned char* result, int64_t width, int64_t offset,
               size_t elem) {
  const int64_t cols = input.cols;
  if (rows <= 0 || cols <= 0) return;
  const auto* src = static_cast<const unsigned char*>(input.data());
  const size_t row_bytes = static_cast<size_t>(cols) * elem;
  if (cols == width) {
    std::memcpy(result, src, row_bytes * static_cast<size_t>(rows));
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(result + (r * width + offset) * static_cast<int64_t>(elem), src + r * cols * elem,
                row_bytes);
  }
}

}  // namespace

Tensor gather_slots(const ValueStore& store, const std::vector<std::string>& names, int rows,
                    DataType want) {
  std::vector<const Tensor*> inputs;
  inputs.reserve(names.size());
  int64_t width = 0;
  for (const std::string& name : names) {
    const Tensor& input = store.get(name);
    inputs.push_back(&input);
    width += input.cols > 0 ? input.cols : 0;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i]->cols > 0 && inputs[i]->rows < rows) {
      throw std::runtime_error("zyvo: input '" + names[i] + "' has " +
                               std::to_string(inputs[i]->rows) + " rows, expected " +
                               std::to_string(rows));
    }
  }
  if (width > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("zyvo: node inputs have " + std::to_string(width) +
                             " columns in all, more than a tensor can hold");
  }
  const DataType type = want == DataType::FLOAT64 ? DataType::FLOAT64 : DataType::FLOAT32;
  const size_t elem = Tensor::elem_size(type);
  Tensor result = Tensor::dense(type, rows, static_cast<int>(width));
  auto* out = static_cast<unsigned char*>(result.mutable_data());
  int64_t offset = 0;
  for (const Tensor* input : inputs) {
    if (input->cols <= 0) continue;
    if (input->layout != TensorLayout::SPARSE_CSR && input->dtype == type) {
      copy_rows(*input, rows, out, width, offset, elem);
    } else {
      const Tensor converted =
          type == DataType::FLOAT64 ? input->to_float64() : input->to_float32();
      copy_rows(converted, rows, out, width, offset, elem);
    }
    offset += input->cols;
  }
  return result;
}

template <typename T>
void scatter_outputs(ValueStore& store, const std::vector<std::string>& names, const T* data,
                     int rows, int cols) {
  constexpr DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  if (names.size() == 1) {
    Tensor out = Tensor::dense(type, rows, cols);
    const int64_t count = static_cast<int64_t>(rows) * cols;
    if (count > 0) std::memcpy(out.mutable_data(), data, static_cast<size_t>(count) * sizeof(T));
    store.values[names[0]] = std::move(out);
    return;
  }
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(names.size()), cols);
  for (int64_t k = 0; k < n; ++k) {
    Tensor out = Tensor::dense(type, rows, 1);
    T* column = static_cast<T*>(out.mutable_data());
    for (int64_t r = 0; r < rows; ++r) column[r] = data[r * cols + k];
    store.values[names[k]] = std::move(out);
  }
}

template void scatter_outputs<float>(ValueStore&, const std::vector<std::string>&, const float*,
                                     int, int);
template void scatter_outputs<double>(ValueStore&, const std::vector<std::string>&, const double*,
                                      int, int);

}  // namespace zyvo::rt::impl
