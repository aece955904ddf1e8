// The one-hot encoder node: categorical columns to blocks of 0/1 indicator columns, one block per
// group. Built by the loader for string category tables; immutable afterwards. Runs on many
// threads at once: the only mutable state is a scratch buffer per thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/tensor_size.h"
#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

// Invariants (the converter's checks):
//  1. category_index and category_count have one entry per group, each count >= 0;
//  2. every position in a group's map is below that group's count;
//  3. total_width is the sum of the counts.
class OHENode : public GraphNode {
 public:
  bool multi_input = false;  // false: group g reads column g of input 0; true: column 0 of input g
  std::vector<std::unordered_map<std::string, int32_t>> category_index;
  std::vector<int32_t> category_count;
  int32_t total_width = 0;

  // Encodes n rows. The first input decides the mode: text (looked up in the group's map) or
  // numeric (the value truncated toward zero is the position; NaN, infinities and values outside
  // [0, count) set nothing). One output gets [n, total_width]; several get one [n, count] value
  // per group while both last. Fails the run (std::runtime_error naming the node and input) for
  // a source with fewer than n rows, without the column a group reads, with fewer strings than
  // its shape, or not text in text mode, for a multi-input node with fewer inputs than groups,
  // and for n x total_width above 2^31 - 1 elements.
  Status execute(ValueStore& store, int n) const override;
  // Calls `use` with the encoding execute() gives n rows in one output, as the columns of its
  // ones: row r's at columns[starts[r]] .. columns[starts[r + 1] - 1], ascending. The checks and
  // failures of execute() with one output, but for the bound on the indicator matrix, which is
  // not made; the lists live in this thread's scratch until `use` returns.
  void with_columns_of_ones(
      const ValueStore& store, int n,
      const std::function<void(const int32_t* columns, const int32_t* starts)>& use) const;
  // Row r encodes row r of the inputs alone; outputs after the first get a group each, where
  // there is one.
  std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const override {
    const RowLaw law = reads.inputs_per_row() ? RowLaw::per_row() : RowLaw::unknown();
    return k == 0 ? law : maybe_unwritten(law);
  }
  // Each cell it reads is looked up as a whole string; each output as wide as its indicators.
  NodeWork run_work(const WorkReads& reads) const override {
    NodeWork work = scored_rows(reads, outputs.size(), total_width, 0);
    for (const ValueWork& in : reads.inputs) {
      work.steps = saturating_add(work.steps, saturating_mul(in.cells(), kLookupSteps));
    }
    return work;
  }
  // Its indicator columns, whatever outputs they go to.
  uint64_t fixed_row_bytes(const ConstantMap&) const override {
    return static_cast<uint64_t>(std::max(total_width, 0)) * sizeof(float);
  }
};

}  // namespace zyvo::rt::impl
