/*
 * Estimates the steps of a run without running it, from the shapes and text sizes of its values.
 * WorkScope looks up what a node reads, asks the node's run_work for its steps and outputs, and
 * stores those outputs for the nodes after it, so nodes must be counted in run order. Sums and
 * products saturate, so a huge case stays huge instead of wrapping to a small count.
 */
#include "runtime/graph/run_work.h"

#include <algorithm>
#include <string>

#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

ValueWork value_work(const Tensor& tensor) {
  ValueWork value{tensor.rows, tensor.cols};
  if (tensor.dtype != DataType::STRING && tensor.dtype != DataType::BYTES) return value;
  value.text = true;
  if (!tensor.extras) return value;
  const std::vector<std::string>& strings = tensor.extras->strings;
  const size_t cols = static_cast<size_t>(tensor.cols > 0 ? tensor.cols : 0);
  uint64_t row_chars = 0;
  for (size_t k = 0; k < strings.size(); ++k) {
    value.chars = saturating_add(value.chars, strings[k].size());
    row_chars = saturating_add(row_chars, strings[k].size());
    // A row closes at its last column, or at the last string when the list ends mid-row; without
    // columns each string is its own row. With 2 columns, strings of 2, 1, 4 and 0 bytes give
    // chars 7 and widest_chars 4.
    if (cols == 0 || (k + 1) % cols == 0 || k + 1 == strings.size()) {
      value.widest_chars = std::max(value.widest_chars, row_chars);
      row_chars = 0;
    }
  }
  return value;
}

uint64_t read_steps(const ValueWork& value, uint64_t cell_steps) {
  uint64_t steps = saturating_mul(value.cells(), cell_steps);
  if (value.text) steps = saturating_add(steps, saturating_mul(value.chars, kCharSteps));
  return steps;
}

uint64_t make_steps(const ValueWork& value) {
  // With a 4-byte float, a number costs 2 + 4 * 3 = 14 steps.
  if (!value.text) return saturating_mul(value.cells(), kCellSteps + sizeof(float) * kByteSteps);
  constexpr uint64_t kStringCellSteps = kStringSteps + sizeof(std::string) * kByteSteps;
  return saturating_add(saturating_mul(value.cells(), kStringCellSteps),
                        saturating_mul(value.chars, kCharSteps + kByteSteps));
}

NodeWork follow_inputs(const WorkReads& reads, size_t n_outputs, uint64_t fixed_cols,
                       uint64_t cell_steps) {
  NodeWork work;
  ValueWork out{reads.rows, 0};
  uint64_t cols = fixed_cols;
  for (const ValueWork& in : reads.inputs) {
    work.steps = saturating_add(work.steps, read_steps(in, cell_steps));
    cols = saturating_add(cols, static_cast<uint64_t>(in.cols > 0 ? in.cols : 0));
    out.chars = saturating_add(out.chars, in.chars);
    // The widest rows of two inputs may be different rows, so their sum is an upper bound.
    out.widest_chars = saturating_add(out.widest_chars, in.widest_chars);
    // One text input makes the whole output text, its number columns then being charged as strings
    // too.
    out.text = out.text || in.text;
  }
  // Inputs of 3 and 2 columns with 1 fixed give 6; the floor of 1 keeps an output without known
  // columns from costing nothing, and the cap keeps the cast from going negative.
  out.cols = static_cast<int64_t>(std::min<uint64_t>(std::max<uint64_t>(cols, 1), INT64_MAX));
  work.outputs.assign(n_outputs, out);
  work.steps = saturating_add(work.steps, saturating_mul(n_outputs, make_steps(out)));
  return work;
}

NodeWork scored_rows(const WorkReads& reads, size_t n_outputs, int64_t cols, uint64_t row_steps) {
  NodeWork work;
  for (const ValueWork& in : reads.inputs) work.steps = saturating_add(work.steps, read_steps(in));
  const uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(reads.rows, 0));
  work.steps = saturating_add(work.steps, saturating_mul(rows, row_steps));
  const ValueWork out = numbers_work(reads.rows, std::max<int64_t>(cols, 1));
  work.outputs.assign(n_outputs, out);
  work.steps = saturating_add(work.steps, saturating_mul(n_outputs, make_steps(out)));
  return work;
}

NodeWork GraphNode::run_work(const WorkReads& reads) const {
  const uint64_t fixed = reads.constants != nullptr ? fixed_row_bytes(*reads.constants) : 0;
  // Dividing by the size of a float turns the constants' bytes into columns.
  return follow_inputs(reads, outputs.size(), fixed / sizeof(float));
}

ValueWork WorkScope::get(const std::string& name) const {
  const auto own = values_.find(name);
  if (own != values_.end()) return own->second;
  if (constants_ != nullptr) {
    const auto constant = constants_->find(name);
    if (constant != constants_->end() && constant->second) return value_work(*constant->second);
  }
  return ValueWork{};
}

uint64_t WorkScope::count(const GraphNode& node) {
  WorkReads reads{rows_, blocks_, {}, constants_};
  reads.inputs.reserve(node.inputs.size());
  // Inputs are looked up before any output is set, so a node that overwrites its own input is
  // charged for the old value.
  for (const std::string& name : node.inputs) reads.inputs.push_back(get(name));
  const NodeWork work = node.run_work(reads);
  for (size_t k = 0; k < node.outputs.size() && k < work.outputs.size(); ++k) {
    set(node.outputs[k], work.outputs[k]);
  }
  const uint64_t blocks = static_cast<uint64_t>(std::max<int64_t>(blocks_, 1));
  // Only the fixed charge repeats per block, since the node's work already covers all rows: 3
  // blocks add 6,000 steps.
  return saturating_add(saturating_mul(blocks, kNodeRunSteps), work.steps);
}

uint64_t WorkScope::count(const std::vector<std::unique_ptr<GraphNode>>& nodes) {
  uint64_t steps = 0;
  for (const auto& node : nodes) steps = saturating_add(steps, count(*node));
  return steps;
}

}  // namespace zyvo::rt::impl
