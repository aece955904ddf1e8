/*
 * Derives how an output's rows follow the run's rows from the laws of the inputs. Each rule gives
 * no law when the node writes nothing, then tests the inputs it depends on and answers per-row if
 * they pass or unknown if they do not. Only converted_first_input can hand on an input's own law
 * or answer whole.
 */
#include "runtime/ops/row_rules.h"

namespace zyvo::rt::impl {
namespace {

bool writes_nothing(const NodeReads& reads) { return reads.inputs.empty() || reads.outputs == 0; }

RowLaw per_row_if(bool per_row) { return per_row ? RowLaw::per_row() : RowLaw::unknown(); }

// Output 0 is written by every run that succeeds; the others only by some operators or runs.
RowLaw output_law(size_t k, bool per_row) {
  const RowLaw law = per_row_if(per_row);
  return k == 0 ? law : maybe_unwritten(law);
}

}  // namespace

std::optional<RowLaw> rows_of_inputs(const AttrMap&, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads)) return std::nullopt;
  return output_law(k, reads.inputs_per_row());
}

std::optional<RowLaw> rows_of_inputs_if_written(const AttrMap& attrs, const NodeReads& reads,
                                                size_t k) {
  // rows_of_inputs marks only the outputs after the first as possibly unwritten, so output 0 gets
  // its mark here.
  const std::optional<RowLaw> law = rows_of_inputs(attrs, reads, k);
  if (!law) return law;
  return maybe_unwritten(*law);
}

std::optional<RowLaw> rows_of_first_input(const AttrMap&, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads)) return std::nullopt;
  return output_law(k, read_law(reads, 0).is_per_row());
}

std::optional<RowLaw> rows_with_parameters(const AttrMap&, const NodeReads& reads, size_t) {
  if (writes_nothing(reads)) return std::nullopt;
  bool per_row = read_law(reads, 0).is_per_row();
  // With a single input the loop does not run and input 0 alone decides.
  for (size_t i = 1; i < reads.inputs.size(); ++i)
    per_row = per_row && parameter_is_whole(reads, i);
  return per_row_if(per_row);
}

std::optional<RowLaw> cells_of_inputs(const AttrMap&, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads)) return std::nullopt;
  for (const std::optional<RowLaw>& law : reads.inputs) {
    // An input with no law fails the test as a whole one does, and one failure makes the output
    // unknown.
    if (!law || !(law->is_per_row() || law->is_one_cell())) return output_law(k, false);
  }
  return output_law(k, true);
}

std::optional<RowLaw> converted_first_input(const AttrMap&, const NodeReads& reads, size_t k) {
  if (writes_nothing(reads) || k > 0) return std::nullopt;
  const RowLaw law = read_law(reads, 0);
  // The law itself is returned, not a fresh per_row(), so a column count it carries is kept.
  if (law.is_per_row()) return law;
  return law.is_whole() ? RowLaw::whole() : RowLaw::unknown();
}

}  // namespace zyvo::rt::impl
