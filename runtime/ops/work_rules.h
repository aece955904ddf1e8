// The work rules of the built-in operators whose runs do more than read each cell of their inputs
// once and write outputs that follow them (OperatorEntry::work, counted at load before a case
// runs; runtime/graph/run_work.h): what a run costs for the widths and text it reads, and what
// its outputs bring. Each names what its operators do; attach_work_rules gives each operator its
// rule once every family is registered. Pure functions over the node's attributes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/expr/attr_value.h"
#include "runtime/graph/run_work.h"

namespace zyvo::rt::impl {

class OperatorRegistry;

// The signature of every rule (see WorkRule); each name declares one function.
using WorkRuleFn = NodeWork(const AttrMap& attrs, const WorkReads& reads, size_t n_outputs,
                            uint64_t fixed_cols);

// Derive: its expression evaluated once, or once per column of a wide input 0, each evaluation's
// nodes and user-function calls counted (expression_work, with the model's functions current).
WorkRuleFn derive_work;
// Compute: its expression evaluated once.
WorkRuleFn compute_work;
// A transform whose every cell takes a power, a logarithm or an inverse distribution
// (PowerTransformer, QuantileTransformer).
WorkRuleFn transcendental_cells_work;
// SplineTransformer: every cell's basis over its knots, one output column per knot at most.
WorkRuleFn spline_work;
// The coders that look each cell up in their tables by a scan (encoders, value maps, binning,
// label binarizers): every cell against every entry of the tables they read.
WorkRuleFn table_scan_work;
// KNN and KNNImputer: every row against every training row, its pair and its ranking.
WorkRuleFn neighbour_work;
// KernelPCA: every row's kernel against every fitted sample.
WorkRuleFn kernel_pca_work;

// The text operators (text_work_rules.cc): the replacing ones, whose strings grow by what their
// replacement says for every match; the tokenizers, whose token matrices are as wide as a row's
// text allows; the n-grams; and the vectorizers, whose rows are their tables' widths.
WorkRuleFn string_replace_work;
WorkRuleFn regex_replace_work;
WorkRuleFn tokenizer_work;
WorkRuleFn regex_tokenizer_work;
WorkRuleFn ngram_work;
WorkRuleFn token_vector_work;
WorkRuleFn embedding_work;

// What the rule files share: a count that is `value` where positive, else 0; the node's input 0,
// or nothing read.
inline uint64_t count_of(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }
inline ValueWork first_input(const WorkReads& reads) {
  return reads.inputs.empty() ? ValueWork{} : reads.inputs[0];
}

// Sets the rule of every operator above in `registry`, once its families are registered.
void attach_work_rules(OperatorRegistry& registry);

}  // namespace zyvo::rt::impl
