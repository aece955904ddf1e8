/*
 * Default prediction paths for a model, built on its flat calls over a row-major matrix. Named
 * calls pick float or double from the model's dtype, lay the input tensors side by side in one
 * matrix, run it and hand back a single tensor named "output". Double calls that a model does not
 * override are narrowed to float, run there and widened again, and the serial forms fall back to
 * the plain ones. Buffers belong to the call, so nothing is kept between calls.
 */
#include "runtime/graph/model_base.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zyvo::rt::impl {
namespace {

// Negative sizes count as zero, and the product is taken in 64 bits: 50000 x 50000 gives
// 2500000000, which a 32-bit int could not hold.
size_t count_of(int64_t rows, int64_t cols) {
  return static_cast<size_t>(std::max<int64_t>(rows, 0) * std::max<int64_t>(cols, 0));
}

template <typename T>
Tensor convert(const Tensor& source) {
  if constexpr (std::is_same_v<T, double>) {
    return source.to_float64();
  } else {
    return source.to_float32();
  }
}

// Copies `count` elements of the converted tensor `t` (the inline slot or its dense memory).
template <typename T>
void copy_elements(const Tensor& t, size_t first, size_t count, T* dst) {
  // With nothing to copy either pointer may be null, which memcpy does not allow even for a count
  // of zero.
  if (count == 0) return;
  std::memcpy(dst, static_cast<const T*>(t.data()) + first, count * sizeof(T));
}

// A rows x cols tensor of T that takes over `values` (rows * cols of them) without copying;
// 1 x 1 goes inline.
template <typename T>
Tensor adopt(std::vector<T> values, int rows, int cols) {
  if constexpr (std::is_same_v<T, double>) {
    return Tensor::from_doubles(rows, cols, std::move(values));
  } else {
    return Tensor::from_floats(rows, cols, std::move(values));
  }
}

template <typename T>
void flat_predict(const ModelBase& model, bool serial, const T* X, int rows, T* out) {
  if (serial) {
    model.predict_serial(X, rows, out);
  } else {
    model.predict(X, rows, out);
  }
}

template <typename T>
TensorMap named_over_flat(const ModelBase& model, const TensorMap& inputs, bool serial,
                          const std::vector<std::string>& names) {
  const int ni = model.num_inputs();
  const int no = model.num_outputs();
  if (inputs.empty()) return {};

  // Name order, so the row count and the column layout do not depend on hash-map iteration.
  std::vector<const TensorMap::value_type*> entries;
  entries.reserve(inputs.size());
  for (const auto& entry : inputs) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  // The smallest name's tensor fixes the row count. Another input with fewer rows is refused
  // below; rows it has past this count are ignored.
  const int rows = entries.front()->second.rows;
  if (rows <= 0) return {};

  std::vector<T> X(count_of(rows, ni), T(0));
  if (entries.size() == 1) {
    const Tensor& only = entries.front()->second;
    if (only.cols < ni) {
      throw std::runtime_error("predict: input has " + std::to_string(only.cols) +
                               " features, model expects " + std::to_string(ni));
    }
    copy_elements(convert<T>(only), 0, X.size(), X.data());
  } else {
    int64_t total_cols = 0;
    for (const auto* entry : entries) {
      const Tensor& t = entry->second;
      if (t.rows < rows) {
        throw std::runtime_error("predict: input '" + entry->first + "' has " +
                                 std::to_string(t.rows) + " rows, needs " + std::to_string(rows));
      }
      total_cols += std::max(t.cols, 0);
    }
    if (total_cols > ni) {
      throw std::runtime_error("predict: inputs have " + std::to_string(total_cols) +
                               " features, model expects " + std::to_string(ni));
    }
    // Each input fills its own band of columns, and offset is where that band starts. With ni = 5,
    // input a of 2 columns and b of 1 give rows a0 a1 b0 0 0: the columns left over keep the zeros
    // X was filled with.
    size_t offset = 0;
    for (const auto* entry : entries) {
      const Tensor converted = convert<T>(entry->second);
      const size_t cols = static_cast<size_t>(std::max(converted.cols, 0));
      for (int r = 0; r < rows; ++r) {
        copy_elements(converted, r * cols, cols, X.data() + r * static_cast<size_t>(ni) + offset);
      }
      offset += cols;
    }
  }

  std::vector<T> Y(count_of(rows, no), T(0));
  flat_predict(model, serial, X.data(), rows, Y.data());
  Tensor result = adopt(std::move(Y), rows, std::max(no, 0));

  // Tested after the run, so a request that does not name "output" still meets the model's
  // failures before it gets an empty map. An empty list asks for everything.
  if (!names.empty() && std::find(names.begin(), names.end(), "output") == names.end()) return {};
  TensorMap out;
  out.emplace("output", std::move(result));
  return out;
}

}  // namespace

void ModelBase::predict_serial(const float* X, int rows, float* out) const {
  predict(X, rows, out);
}

void ModelBase::predict(const double* X, int rows, double* out) const {
  const int ni = num_inputs();
  const int no = num_outputs();
  if (rows <= 0) return;
  std::vector<float> narrow(count_of(rows, ni), 0.0f);
  // Whole numbers past 2^24 may be rounded here: 16777217.0 goes in as 16777216.0f.
  for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<float>(X[i]);
  std::vector<float> result(count_of(rows, no), 0.0f);
  // The float pointers select the float overload, so this does not call itself.
  predict(narrow.data(), rows, result.data());
  for (size_t i = 0; i < result.size(); ++i) out[i] = static_cast<double>(result[i]);
}

void ModelBase::predict_serial(const double* X, int rows, double* out) const {
  predict(X, rows, out);
}

TensorMap ModelBase::predict_named(const TensorMap& inputs,
                                   const std::vector<std::string>& names) const {
  return default_predict_named(inputs, false, names);
}

TensorMap ModelBase::predict_named_serial(const TensorMap& inputs,
                                          const std::vector<std::string>& names) const {
  return default_predict_named(inputs, true, names);
}

TensorMap ModelBase::default_predict_named(const TensorMap& inputs, bool serial,
                                           const std::vector<std::string>& names) const {
  if (dtype() == DataType::FLOAT64) return named_over_flat<double>(*this, inputs, serial, names);
  return named_over_flat<float>(*this, inputs, serial, names);
}

}  // namespace zyvo::rt::impl
