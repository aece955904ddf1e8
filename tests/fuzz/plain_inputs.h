// Well-formed inputs for a loaded model, shared by the fuzz targets: the column count a declared
// input asks for, and a request of `rows` rows that gives every declared input that many columns
// of one plain value. Header-only; pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::fuzzing {

// The declared dimensions after the first multiplied, unknown (-1) and empty ones taken as 1; at
// most 64, so that a huge declared dimension can neither overflow nor exhaust memory.
inline int declared_columns(const InputSpec& spec) {
  int64_t cols = 1;
  for (size_t k = 1; k < spec.shape.size(); ++k) {
    if (spec.shape[k] > 0)
      cols = std::min<int64_t>(64, cols * std::min<int64_t>(spec.shape[k], 64));
  }
  return static_cast<int>(cols);
}

// For every declared input a rows x declared_columns tensor: "a" in every cell of a STRING input,
// `value` (FLOAT32) in every cell of any other.
inline TensorMap plain_inputs(const std::vector<InputSpec>& specs, int rows, float value) {
  TensorMap inputs;
  for (const InputSpec& spec : specs) {
    const int cols = declared_columns(spec);
    if (spec.dtype == DataType::STRING) {
      std::vector<std::string> text(static_cast<size_t>(rows) * static_cast<size_t>(cols), "a");
      inputs.insert_or_assign(spec.name, Tensor::from_strings(rows, cols, std::move(text)));
    } else {
      inputs.insert_or_assign(spec.name, Tensor(rows, cols, value));
    }
  }
  return inputs;
}

}  // namespace zyvo::rt::fuzzing
