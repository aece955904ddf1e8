#include "runtime/nodes/one_hot_node.h"

#include <algorithm>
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
// conversion, so NaN, infinities and huge values never reach an undefined cast; a value in
// (-1, 0) truncates to 0, which a group of no categories does not have.
int32_t numeric_position(double value, int32_t count) {
  if (!(value > -1.0 && value < static_cast<double>(count))) return -1;
  const auto position = static_cast<int32_t>(value);  // truncation toward zero; -0.5 gives 0
  return position < count ? position : -1;
}

struct OnesColumnsScratch;
struct OnesStartsScratch;

// The tensor one output receives: its rows of `width` columns, zero-filled, written in place.
struct OutputBlock {
  float* data;
  int width;
};

// The sources of every group, after the checks every encoding of n rows makes (with
// `made_whole`, the bound on the indicator matrix too); `text` tells whether the first input holds
// the categories as text.
std::vector<GroupSource> checked_sources(const OHENode& node, const ValueStore& store, int n,
                                         bool made_whole, bool& text) {
  if (node.inputs.empty()) {
    throw std::runtime_error("zyvo: one-hot node '" + node.name + "' has no input");
  }
  const int64_t elements = int64_t{n} * node.total_width;
  if (made_whole && elements > kMaxElements) {
    throw std::runtime_error("zyvo: one-hot node '" + node.name + "': " + std::to_string(n) +
                             " rows of " + std::to_string(node.total_width) +
                             " columns exceed 2147483647 elements");
  }
  if (node.multi_input && node.inputs.size() < node.category_count.size()) {
    throw std::runtime_error("zyvo: one-hot node '" + node.name + "' has " +
                             std::to_string(node.inputs.size()) + " inputs for " +
                             std::to_string(node.category_count.size()) + " groups");
  }
  text = store.get(node.inputs.front()).dtype == DataType::STRING;
  return group_sources(node, store, n, text);
}

// Calls put(r, g, position) for each row r below n and each group g below `groups` whose value in
// that row is one of its categories, row by row and in group order within a row.
template <class Put>
void for_each_one(const OHENode& node, const std::vector<GroupSource>& sources, bool text, int n,
                  size_t groups, Put&& put) {
  for (int r = 0; r < n; ++r) {
    for (size_t g = 0; g < groups; ++g) {
      const Tensor& value = *sources[g].value;
      const int column = sources[g].column;
      int32_t position = -1;
      if (text) {
        const std::string& category =
            value.str_data()[static_cast<size_t>(r) * value.cols + column];
        const auto it = node.category_index[g].find(category);
        if (it != node.category_index[g].end()) position = it->second;
      } else {
        position = numeric_position(value.get(r, column), node.category_count[g]);
      }
      if (position >= 0) put(r, g, position);
    }
  }
}

}  // namespace

Status OHENode::execute(ValueStore& store, int n) const {
  if (outputs.empty()) return Status();
  bool text = false;
  const std::vector<GroupSource> sources = checked_sources(*this, store, n, true, text);

  // Each output is made zero-filled and its ones are set where they go, so a row's encoding is
  // written once, into the answer itself. One output takes every group; several take a group
  // each while both last, and the groups past the last output are not encoded.
  const size_t written =
      outputs.size() == 1 ? sources.size() : std::min(sources.size(), outputs.size());
  // Reserved whole: a 1 x 1 result keeps its cell inline, where a move would take it.
  std::vector<Tensor> results;
  results.reserve(outputs.size() == 1 ? 1 : written);
  std::vector<OutputBlock> blocks;  // per group: its output's memory and width
  std::vector<int32_t> offsets;     // per group: its first column in that output
  if (outputs.size() == 1) {
    results.push_back(Tensor::dense(DataType::FLOAT32, n, total_width));
    int32_t offset = 0;
    for (size_t g = 0; g < written; ++g) {
      blocks.push_back({static_cast<float*>(results.front().mutable_data()), total_width});
      offsets.push_back(offset);
      offset += category_count[g];
    }
  } else {
    for (size_t g = 0; g < written; ++g) {
      results.push_back(Tensor::dense(DataType::FLOAT32, n, category_count[g]));
      blocks.push_back({static_cast<float*>(results.back().mutable_data()), category_count[g]});
      offsets.push_back(0);
    }
  }

  for_each_one(*this, sources, text, n, written, [&](int r, size_t g, int32_t position) {
    const OutputBlock& block = blocks[g];
    block.data[static_cast<size_t>(r) * block.width + offsets[g] + position] = 1.0f;
  });

  for (size_t k = 0; k < results.size(); ++k) {
    store.values.insert_or_assign(outputs[k], std::move(results[k]));
  }
  return Status();
}

void OHENode::with_columns_of_ones(
    const ValueStore& store, int n,
    const std::function<void(const int32_t* columns, const int32_t* starts)>& use) const {
  bool text = false;
  const std::vector<GroupSource> sources = checked_sources(*this, store, n, false, text);
  std::vector<int32_t> offsets;
  offsets.reserve(sources.size());
  int32_t offset = 0;
  for (const int32_t count : category_count) {
    offsets.push_back(offset);
    offset += count;
  }
  // A row has a one at most in each group of some categories, which are at most its columns.
  const size_t per_row = std::min(sources.size(), static_cast<size_t>(std::max(total_width, 0)));
  const size_t rows = static_cast<size_t>(std::max(n, 0));
  ScratchBuffer<int32_t> columns = thread_scratch<int32_t, OnesColumnsScratch>(rows * per_row);
  ScratchBuffer<int32_t> starts = thread_scratch<int32_t, OnesStartsScratch>(rows + 1);
  int32_t listed = 0;
  int next_row = 0;
  for_each_one(*this, sources, text, n, sources.size(), [&](int r, size_t g, int32_t position) {
    for (; next_row <= r; ++next_row) starts[static_cast<size_t>(next_row)] = listed;
    columns[static_cast<size_t>(listed++)] = offsets[g] + position;
  });
  for (; next_row <= n; ++next_row) starts[static_cast<size_t>(next_row)] = listed;
  use(columns.data(), starts.data());
}

}  // namespace zyvo::rt::impl
