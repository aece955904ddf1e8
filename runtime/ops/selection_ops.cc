// Select, ArgMax and SelectByPrimarySecondaryScore: per-row choice of one candidate tensor or of
// one column. Inputs are read as FLOAT32 (converted first when they are not dense or inline
// FLOAT32); indices are stored as whole FLOAT32 numbers.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/combining_ops.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kSelect = "zyvo.core/Select";
constexpr std::string_view kArgMax = "zyvo.core/ArgMax";
constexpr std::string_view kPrimarySecondary = "zyvo.core/SelectByPrimarySecondaryScore";

// The candidate that index value v names among m: v truncated toward zero, where NaN and values
// whose truncation leaves the 32-bit range count as negative; then clamped to [0, m - 1].
int candidate_of(float v, int m) {
  // The range is tested while v is still a float, because casting a value outside int32_t is
  // undefined. With m = 3, 1.9 gives 1, -0.5 gives 0 and 7 gives 2, but 5e9 gives 0 and not the
  // last candidate.
  if (std::isnan(v) || v >= 2147483648.0f || v < -2147483648.0f) return 0;
  const int32_t k = static_cast<int32_t>(v);
  if (k < 0) return 0;
  return k > m - 1 ? m - 1 : k;
}

Status columns_error(std::string_view op_name, const std::string& name, int cols, int expected) {
  return op_error(op_name, "input '" + name + "' has " + std::to_string(cols) +
                               " columns, expected " + std::to_string(expected));
}

}  // namespace

Status op_select(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  // Returning success without writing is what select_rows reports as no law; the two conditions
  // must stay in step.
  if (inputs.size() < 2 || outputs.empty()) return Status();
  const Tensor& index_tensor = store.get(inputs[0]);
  if (Status s = require_rows(kSelect, inputs[0], index_tensor, n_rows); !s.ok()) return s;
  // With no rows the index is never read, so a missing column matters only when n_rows is
  // positive.
  if (index_tensor.cols < 1 && n_rows > 0) return columns_error(kSelect, inputs[0], 0, 1);
  const Float32Elements index(index_tensor);

  const int m = static_cast<int>(inputs.size()) - 1;
  std::vector<std::unique_ptr<Float32Elements>> candidates;
  candidates.reserve(m);
  // Every candidate's rows are checked before any row is chosen, so a short candidate fails the
  // run even if no index names it.
  for (int i = 1; i <= m; ++i) {
    const Tensor& candidate = store.get(inputs[i]);
    if (Status s = require_rows(kSelect, inputs[i], candidate, n_rows); !s.ok()) return s;
    candidates.push_back(std::make_unique<Float32Elements>(candidate));
  }

  // The first candidate sets the output width for all rows, whichever candidate a row picks.
  const int w = candidates[0]->cols();
  Tensor result(n_rows, w, 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int r = 0; r < n_rows; ++r) {
    const int k = candidate_of(index.at(r, 0), m);
    const Float32Elements& chosen = *candidates[k];
    // Width is checked only for a candidate that some row picks. A wider one is accepted and gives
    // its first w columns.
    if (chosen.cols() < w) return columns_error(kSelect, inputs[1 + k], chosen.cols(), w);
    // Source and target have their own strides: with w = 2 and a chosen candidate of 3 columns,
    // row 4 is copied from element 12 to element 8. The 64-bit products keep large offsets from
    // overflowing int, and a zero width skips indexing into data that may be empty.
    if (w > 0)
      std::memcpy(out + int64_t{r} * w, &chosen.data()[int64_t{r} * chosen.cols()],
                  static_cast<size_t>(w) * sizeof(float));
  }
  // The result is stored only after the last row succeeds, so an error in the loop leaves the
  // output as it was.
  store.values[outputs[0]] = std::move(result);
  return Status();
}

Status op_argmax(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const AttrMap& /*attrs*/) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& scores = store.get(inputs[0]);
  if (Status s = require_rows(kArgMax, inputs[0], scores, n_rows); !s.ok()) return s;
  const Float32Elements x(scores);
  const int cols = x.cols();
  Tensor result(n_rows, 1, 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int r = 0; r < n_rows; ++r) {
    // Starting from minus infinity lets a later number win when column 0 is NaN; a NaN further on
    // never compares greater and is passed over. The strict comparison keeps the first of equal
    // scores: NaN, 2, 5, 5 gives 2. A row with no columns, or with nothing but NaN, gives 0.
    float best = -std::numeric_limits<float>::infinity();
    int index = 0;
    if (cols > 0 && !std::isnan(x.at(r, 0))) best = x.at(r, 0);
    for (int j = 1; j < cols; ++j) {
      if (x.at(r, j) > best) {
        index = j;
        best = x.at(r, j);
      }
    }
    out[r] = static_cast<float>(index);
  }
  store.values[outputs[0]] = std::move(result);
  return Status();
}

// Needs only the input and output counts, so it can judge a node without its tensors. The operator
// repeats it at the start of each run, which is what makes reading inputs 0 and 1 valid there.
// Unlike Select and ArgMax, too few inputs are an error here, not a quiet success.
Status check_select_by_primary_secondary_score(const CheckContext& node) {
  if (node.n_inputs < 2 || node.n_outputs == 0)
    return op_error(kPrimarySecondary, "primary_scores and secondary_scores are required");
  return Status();
}

Status op_select_by_primary_secondary_score(ValueStore& store, int n_rows,
                                            const std::vector<std::string>& inputs,
                                            const std::vector<std::string>& outputs,
                                            const AttrMap& attrs) {
  if (Status s = check_select_by_primary_secondary_score(run_context(attrs, inputs, outputs));
      !s.ok())
    return s;
  const Tensor& primary_tensor = store.get(inputs[0]);
  const Tensor& secondary_tensor = store.get(inputs[1]);
  // Equal shapes let the single row check below cover both tensors and make each (r, j) valid in
  // both.
  if (primary_tensor.rows != secondary_tensor.rows || primary_tensor.cols != secondary_tensor.cols)
    return op_error(kPrimarySecondary,
                    "primary_scores and secondary_scores must have the same shape");
  if (Status s = require_rows(kPrimarySecondary, inputs[0], primary_tensor, n_rows); !s.ok())
    return s;
  const Float32Elements p(primary_tensor);
  const Float32Elements sec(secondary_tensor);
  const int cols = p.cols();
  Tensor result(n_rows, 1, 0.0f);
  auto* out = static_cast<float*>(result.mutable_data());
  for (int r = 0; r < n_rows; ++r) {
    int best = 0;
    for (int j = 1; j < cols; ++j) {
      // The secondary score counts only when the primary ones are exactly equal, and a full tie
      // keeps the earlier column. Primary 3, 5, 5 with secondary 9, 1, 2 moves from column 0 to 1
      // and then to 2. A NaN primary in column 0 stays chosen, since every comparison with it is
      // false.
      if (p.at(r, j) > p.at(r, best) ||
          (p.at(r, j) == p.at(r, best) && sec.at(r, j) > sec.at(r, best)))
        best = j;
    }
    out[r] = static_cast<float>(best);
  }
  store.values[outputs[0]] = std::move(result);
  return Status();
}

std::optional<RowLaw> select_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  // A lone index input would otherwise be given a per-row law by rows_of_inputs, though such a run
  // writes nothing.
  if (reads.inputs.size() < 2) return std::nullopt;
  return rows_of_inputs(attrs, reads, k);
}

std::optional<RowLaw> primary_secondary_rows(const AttrMap&, const NodeReads& reads, size_t k) {
  // The operator writes output 0 alone, so later outputs get no law.
  if (k > 0) return std::nullopt;
  // Fewer than two inputs or no output fail every run alike.
  const bool per_row = read_law(reads, 0).is_per_row() && read_law(reads, 1).is_per_row();
  return per_row || reads.inputs.size() < 2 ? RowLaw::per_row() : RowLaw::unknown();
}

}  // namespace zyvo::rt::impl
