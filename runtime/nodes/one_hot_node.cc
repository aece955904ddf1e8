#include "runtime/nodes/one_hot_node.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

namespace {

constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

std::runtime_error source_error(const OHENode& node, const std::string& input,
                                const std::string& what) {
  return std::runtime_error("zyvo: one-hot node '" + node.name + "': input '" + input + "' " +
                            what);
}

// One group's source: an input and the column read from it.
struct GroupSource {
  const Tensor* value;
  int column;
};

std::vector<GroupSource> group_sources(const OHENode& node, const ValueStore& store, int n,
                                       bool text) {
  const size_t groups = node.category_count.size();
  std::vector<GroupSource> sources;
  sources.reserve(groups);
  for (size_t g = 0; g < groups; ++g) {
    const std::string& input = node.multi_input ? node.inputs[g] : node.inputs.front();
    const Tensor& value = store.get(input);
    const int column = node.multi_input ? 0 : static_cast<int>(g);
    if (value.rows < n) {
      throw source_error(node, input,
                         "has " + std::to_string(value.rows) + " rows, needs " + std::to_string(n));
    }
    if (column >= value.cols) {
      throw source_error(
          node, input,
          "has " + std::to_string(value.cols) + " columns, needs column " + std::to_string(column));
    }
    if (text) {
      if (value.dtype != DataType::STRING) throw source_error(node, input, "holds no text");
      const uint64_t elements = static_cast<uint64_t>(value.rows) * value.cols;
      if (value.str_data().size() < elements) {
        throw source_error(node, input,
                           "holds " + std::to_string(value.str_data().size()) + " strings for " +
                               std::to_string(value.rows) + " x " + std::to_string(value.cols));
      }
    }
    sources.push_back({&value, column});
  }
  return sources;
}

// The position a numeric category value stands for, or -1 for none. Compared before the
// conversion, so NaN, infinities and huge values never reach an undefined cast.
int32_t numeric_position(double value, int32_t count) {
  if (!(value > -1.0 && value < static_cast<double>(count))) return -1;
  return static_cast<int32_t>(value);  // truncation toward zero; -0.5 gives 0
}

struct EncodedRows;

Tensor block_of(const float* scratch, int n, int total_width, int offset, int width) {
  Tensor out = Tensor::uninitialized(DataType::FLOAT32, n, width);
  if (width == 0 || n == 0) return out;
  float* dst = static_cast<float*>(out.mutable_data());
  for (int r = 0; r < n; ++r) {
    std::memcpy(dst + static_cast<size_t>(r) * width,
                scratch + static_cast<size_t>(r) * total_width + offset,
                static_cast<size_t>(width) * sizeof(float));
  }
  return out;
}

}  // namespace

Status OHENode::execute(ValueStore& store, int n) const {
  if (outputs.empty()) return Status();
  if (inputs.empty()) throw std::runtime_error("zyvo: one-hot node '" + name + "' has no input");
  const int64_t elements = int64_t{n} * total_width;
  if (elements > kMaxElements) {
    throw std::runtime_error("zyvo: one-hot node '" + name + "': " + std::to_string(n) +
                             " rows of " + std::to_string(total_width) +
                             " columns exceed 2147483647 elements");
  }
  if (multi_input && inputs.size() < category_count.size()) {
    throw std::runtime_error("zyvo: one-hot node '" + name + "' has " +
                             std::to_string(inputs.size()) + " inputs for " +
                             std::to_string(category_count.size()) + " groups");
  }
  const bool text = !inputs.empty() && store.get(inputs.front()).dtype == DataType::STRING;
  const std::vector<GroupSource> sources = group_sources(*this, store, n, text);

  ScratchBuffer<float> scratch = thread_scratch<float, EncodedRows>(static_cast<size_t>(elements));
  std::fill(scratch.begin(), scratch.end(), 0.0f);

  for (int r = 0; r < n; ++r) {
    float* row = scratch.data() + static_cast<size_t>(r) * total_width;
    int32_t offset = 0;
    for (size_t g = 0; g < sources.size(); ++g) {
      const Tensor& value = *sources[g].value;
      const int column = sources[g].column;
      const int32_t count = category_count[g];
      int32_t position = -1;
      if (text) {
        const std::string& category =
            value.str_data()[static_cast<size_t>(r) * value.cols + column];
        const auto it = category_index[g].find(category);
        if (it != category_index[g].end()) position = it->second;
      } else {
        position = numeric_position(value.get(r, column), count);
      }
      if (position >= 0) row[offset + position] = 1.0f;
      offset += count;
    }
  }

  if (outputs.size() == 1) {
    store.values.insert_or_assign(outputs.front(),
                                  block_of(scratch.data(), n, total_width, 0, total_width));
    return Status();
  }
  int32_t offset = 0;
  for (size_t g = 0; g < category_count.size() && g < outputs.size(); ++g) {
    store.values.insert_or_assign(
        outputs[g], block_of(scratch.data(), n, total_width, offset, category_count[g]));
    offset += category_count[g];
  }
  return Status();
}

}  // namespace zyvo::rt::impl
