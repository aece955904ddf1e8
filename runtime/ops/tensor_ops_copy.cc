// Identity, Concat, Gather and TakeSlots: operators that copy values or pick columns.
#include <string>
#include <utility>

#include "runtime/graph/value_store.h"
#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kConcat = "zyvo.core/Concat";
constexpr std::string_view kGather = "zyvo.core/Gather";
constexpr std::string_view kTakeSlots = "zyvo.core/TakeSlots";

// The "indices" attribute: INTS and not empty, else null.
const std::vector<int64_t>* indices_of(const AttrMap& attrs) {
  // The returned pointer refers into attrs, so it is good only while attrs lives. An empty list
  // gives null just as an absent attribute does, and callers answer both by passing the whole
  // value on.
  const AttrVal* a = attr_of_kind(attrs, "indices", AttrKind::INTS);
  return a != nullptr && !a->ints.empty() ? &a->ints : nullptr;
}

// The indices as 32-bit column numbers, each checked against `cols`.
StatusOr<std::vector<int>> checked_columns(std::string_view op_name,
                                           const std::vector<int64_t>& indices, int cols) {
  std::vector<int> columns;
  columns.reserve(indices.size());
  for (int64_t entry : indices) {
    const int32_t c = static_cast<int32_t>(entry);
    // A negative index is refused rather than counted back from the end. Order and duplicates are
    // kept: over 3 columns, indices {2, 0, 2} give columns {2, 0, 2}, while 3 or -1 is an error.
    if (c < 0 || c >= cols) {
      return op_error(op_name, "index " + std::to_string(c) + " out of range for " +
                                   std::to_string(cols) + " columns");
    }
    columns.push_back(c);
  }
  return columns;
}

// Columns `columns` of rows 0 .. n_rows-1 of `x` (which has at least n_rows rows).
Tensor pick_columns(const Float32Elements& x, const std::vector<int>& columns, int n_rows) {
  const int k = static_cast<int>(columns.size());
  Tensor result(n_rows, k, 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  // r is widened to 64 bits because r * k can pass the int range. With k = 2, row 3 fills out[6]
  // and out[7]. The column numbers are not checked here, so callers run checked_columns against
  // the same x first.
  for (int r = 0; r < n_rows; ++r)
    for (int j = 0; j < k; ++j) out[static_cast<int64_t>(r) * k + j] = x.at(r, columns[j]);
  return result;
}

}  // namespace

Status op_identity(ValueStore& store, int /*n_rows*/, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  for (size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
    // The copy is finished before the output slot is written, so an input and its output may share
    // a name. Names beyond the shorter of the two lists are ignored.
    Tensor copy(store.get(inputs[i]));
    store.values[outputs[i]] = std::move(copy);
  }
  return Status();
}

Status op_concat(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<Tensor> joined = concat_inputs(store, inputs, n_rows, kConcat);
  // A failed join returns before the output is assigned.
  if (!joined.ok()) return joined.status();
  store.values[outputs[0]] = std::move(joined).value();
  return Status();
}

Status op_gather(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& x = store.get(inputs[0]);
  const std::vector<int64_t>* indices = indices_of(attrs);
  // This path is a plain tensor copy with no row check, whereas the path below builds a new float
  // matrix of n_rows rows.
  if (indices == nullptr) {
    Tensor copy(x);
    store.values[outputs[0]] = std::move(copy);
    return Status();
  }
  // pick_columns reads rows 0 to n_rows - 1 with no check of its own, so the row count is settled
  // first.
  if (Status s = require_rows(kGather, inputs[0], x, n_rows); !s.ok()) return s;
  const Float32Elements elements(x);
  StatusOr<std::vector<int>> columns = checked_columns(kGather, *indices, elements.cols());
  if (!columns.ok()) return columns.status();
  // The result is complete before the output is assigned, because x is a reference obtained from
  // the store and outputs[0] may carry the same name.
  Tensor result = pick_columns(elements, columns.value(), n_rows);
  store.values[outputs[0]] = std::move(result);
  return Status();
}

Status op_take_slots(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<Tensor> joined = concat_inputs(store, inputs, n_rows, kTakeSlots);
  if (!joined.ok()) return joined.status();
  const std::vector<int64_t>* indices = indices_of(attrs);
  if (indices == nullptr) {
    store.values[outputs[0]] = std::move(joined).value();
    return Status();
  }
  // Indices count across the columns of the joined matrix, not within one input. joined must stay
  // alive and unmoved from here on, as elements is built on it.
  const Float32Elements elements(joined.value());
  StatusOr<std::vector<int>> columns = checked_columns(kTakeSlots, *indices, elements.cols());
  if (!columns.ok()) return columns.status();
  Tensor result = pick_columns(elements, columns.value(), n_rows);
  store.values[outputs[0]] = std::move(result);
  return Status();
}

// Output k copies input k and so takes that input's law; an output without a matching input gets
// nullopt, just as op_identity writes nothing for it.
std::optional<RowLaw> identity_rows(const AttrMap&, const NodeReads& reads, size_t k) {
  if (k >= reads.inputs.size()) return std::nullopt;
  return read_law(reads, k);
}

std::optional<RowLaw> gather_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  // This branch must follow the one in op_gather: without indices only output 0 is written, as a
  // copy, so it keeps the law of input 0.
  if (indices_of(attrs) == nullptr) {
    if (reads.inputs.empty() || reads.outputs == 0 || k > 0) return std::nullopt;
    return read_law(reads, 0);
  }
  return rows_of_first_input(attrs, reads, k);
}

}  // namespace zyvo::rt::impl
