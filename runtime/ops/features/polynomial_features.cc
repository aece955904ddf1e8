// Polynomial features: products of powers of X's columns, either every monomial whose degree lies
// in [min_degree, max_degree] in ascending lexicographic order of the exponent vectors, or the
// monomials listed row by row in an explicit "powers" matrix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/memo_table.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/features/polynomial_runs.h"
#include "runtime/ops/features/polynomial_terms.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/row_bytes.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.feature/PolynomialFeatures";
// The most one term list may take (degree 2 over about 3,600 columns), and what a term and
// a factor of it take at most.
constexpr uint64_t kTermListBytes = uint64_t{256} << 20;
constexpr uint64_t kTermBytes = 8;
constexpr uint64_t kFactorBytes = 16;

// What the runs compiled from a list take at most beside it: a run for each term, and for each
// factor its copy in a prefix or one gathered value.
constexpr uint64_t kRunTermBytes = sizeof(TermRun);
constexpr uint64_t kRunFactorBytes = 8;

// Each row's powers once, then each term the product of its factors' powers in column order: the
// bits of multiplying 1 by every factor's power in turn. A power of a column past X's width (in a
// list made at load over all the exponents' columns) is 1, which leaves out its factor. The
// output is written once, term after term.
template <typename T>
Tensor evaluate(const FeatureMatrix& x, int64_t rows, const TermRuns& runs) {
  Tensor out =
      Tensor::uninitialized(kDataTypeOf<T>, static_cast<int>(rows), static_cast<int>(runs.terms));
  if (runs.terms == 0 || rows == 0) return out;
  evaluate_runs(runs, x.data<T>(), x.cols(), rows, static_cast<T*>(out.mutable_data()));
  return out;
}

// The runs of a term list a node keeps, with the exponent constant it was read from (held, so
// that the address in its key names no other tensor while it is kept).
struct KeptTerms {
  std::shared_ptr<const Tensor> powers;
  TermRuns runs;
};

// The model constant that `source` is (as resolve_t found it), or null when it is a value of the
// run.
std::shared_ptr<const Tensor> constant_of(const ValueStore& store,
                                          const std::vector<std::string>& inputs, size_t position,
                                          const AttrMap& attrs, const Tensor* source) {
  if (source == nullptr || store.constants == nullptr) return nullptr;
  std::string name;
  if (position < inputs.size() && store.find(inputs[position]) == source) {
    name = inputs[position];
  } else if (const auto it = attrs.find("powers"); it != attrs.end()) {
    name = it->second.tensor_ref;
  }
  const auto it = store.constants->find(name);
  return it != store.constants->end() && it->second.get() == source ? it->second : nullptr;
}

void append_key(std::string& key, uint64_t v) {
  key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The enumeration's terms, or the refusal of a list past its bound.
Status enumerated_terms(const Enumeration& e, TermList& terms) {
  // The term list is the same for every row, so it is held to a size of its own, whatever the
  // request: 8 bytes a term and 16 a factor (its column, its exponent and the exponent in T).
  const TermCount count =
      count_terms(e, kTermListBytes / kTermBytes, kTermListBytes / kFactorBytes);
  if (saturating_add(saturating_mul(kTermBytes, count.terms),
                     saturating_mul(kFactorBytes, count.factors)) > kTermListBytes) {
    // The counts stop growing once they pass a limit, so the message gives no figure. The
    // request's width decides it: the request's fault, answered as a bad request.
    return Status(
        ErrorCode::REQUEST_TOO_LARGE,
        op_error(kOpName, "the terms for " + std::to_string(e.cols) +
                              " input columns need more than the " +
                              std::to_string(kTermListBytes) + " bytes a term list may take")
            .message());
  }
  enumerate_terms(e, terms);
  return Status();
}

// The key of the term list made at load from the exponent constant at `powers`.
std::string held_key(const Tensor* powers) {
  std::string key(1, 'L');
  append_key(key, reinterpret_cast<uintptr_t>(powers));
  return key;
}

// The terms of a run over `cols` columns: those made at load from the exponent constant the run
// reads; else those the node kept when an earlier run had the same width and read the same
// exponent constant (or, without exponents, the same degrees, which the file fixes); else made,
// and kept for the runs after it. Exponents a run computes are read afresh each time.
StatusOr<std::shared_ptr<const KeptTerms>> terms_for(const ValueStore& store,
                                                     const std::vector<std::string>& inputs,
                                                     const AttrMap& attrs, int64_t cols) {
  const size_t position = parameter_position(inputs, 0);
  const Tensor* source = resolve_t(store, inputs, position, attrs, "powers");
  const bool listed = source != nullptr && source->rows > 0;
  if (MemoTable* memo = memo_of(attrs); listed && memo != nullptr) {
    if (auto held = memo->find<KeptTerms>(held_key(source))) return held;
  }
  auto kept = std::make_shared<KeptTerms>();
  if (listed) kept->powers = constant_of(store, inputs, position, attrs, source);
  Enumeration e;
  e.cols = cols;
  e.min_degree = attr_i(attrs, "min_degree", 1);
  e.max_degree = attr_i(attrs, "max_degree", 2);
  e.interaction_only = attr_b(attrs, "interaction_only", false);
  e.include_bias = attr_b(attrs, "include_bias", true);

  MemoTable* memo = listed && kept->powers == nullptr ? nullptr : memo_of(attrs);
  std::string key;
  if (memo != nullptr) {
    append_key(key, static_cast<uint64_t>(cols));
    if (listed) {
      append_key(key, reinterpret_cast<uintptr_t>(source));
    } else {
      append_key(key, static_cast<uint64_t>(e.min_degree));
      append_key(key, static_cast<uint64_t>(e.max_degree));
      append_key(key, (e.interaction_only ? 1 : 0) | (e.include_bias ? 2 : 0));
    }
    if (auto found = memo->find<KeptTerms>(key)) return found;
  }
  TermList terms;
  if (listed) {
    // While they are built the list and its runs are the prediction's working memory: for each
    // term a start and a run, for each factor it finds what the list and the runs keep of it.
    const uint64_t listed_factors = listed_factor_count(*source, cols);
    const WorkingMemoryCharge list_memory(saturating_add(
        saturating_mul(kTermBytes + kRunTermBytes, static_cast<uint64_t>(source->rows)),
        saturating_mul(kFactorBytes + kRunFactorBytes, listed_factors)));
    listed_terms(*source, cols, terms);
    kept->runs = compile_runs(terms);
  } else if (Status s = enumerated_terms(e, terms); !s.ok()) {
    return s;
  } else {
    kept->runs = compile_runs(terms);
  }
  if (memo == nullptr) return std::shared_ptr<const KeptTerms>(std::move(kept));
  const uint64_t bytes = kept->runs.bytes();
  return memo->keep<KeptTerms>(std::move(key), std::move(kept), bytes, kTermListBytes);
}

// The list of a listed exponent constant, over all its columns, held for every run. A sparse
// constant is read through its stored cells: its dense form is never made.
Status hold_listed_terms(const PrepareContext& node, const std::shared_ptr<const Tensor>& source,
                         MemoTable& memo) {
  const int64_t cols = std::max(source->cols, 0);
  const uint64_t factors = listed_factor_count(*source, cols);
  // The list: a start for each term, and for each factor its index and at most one power (a
  // column and an exponent) of its own; and the runs compiled from it.
  const uint64_t rows = static_cast<uint64_t>(source->rows);
  const uint64_t bytes = saturating_add(sizeof(KeptTerms) + 4 * (rows + 1) + kRunTermBytes * rows,
                                        saturating_mul(12 + kRunFactorBytes, factors));
  if (Status s = node.charge("its listed term list", bytes); !s.ok()) return s;
  auto kept = std::make_shared<KeptTerms>();
  kept->powers = source;
  {
    TermList terms;
    listed_terms(*source, cols, terms);
    kept->runs = compile_runs(terms);
  }
  memo.hold(held_key(source.get()), std::shared_ptr<const KeptTerms>(std::move(kept)));
  return Status();
}

}  // namespace

Status prepare_polynomial_features(const PrepareContext& node) {
  MemoTable* memo = memo_of(node.attrs);
  const auto ref = node.attrs.find("powers");
  if (memo == nullptr || ref == node.attrs.end() || ref->second.tensor_ref.empty()) {
    return Status();
  }
  const auto constant = node.constants.find(ref->second.tensor_ref);
  if (constant == node.constants.end() || constant->second->rows <= 0) return Status();
  return hold_listed_terms(node, constant->second, *memo);
}

uint64_t polynomial_row_bytes(const AttrMap& attrs, const ConstantMap& constants,
                              const std::vector<int64_t>& input_widths) {
  const auto ref = attrs.find("powers");
  if (ref != attrs.end() && !ref->second.tensor_ref.empty()) {
    const auto constant = constants.find(ref->second.tensor_ref);
    // Exponents a run computes fix nothing at load.
    if (constant == constants.end()) return 0;
    if (constant->second->rows > 0) return one_double_per_listed_term(attrs, constants);
  }
  // X is the inputs side by side, of a width known when every input's is; no run has one past
  // 32 bits.
  uint64_t cols = 0;
  for (const int64_t width : input_widths) {
    if (width < 0) return 0;
    cols = saturating_add(cols, static_cast<uint64_t>(width));
  }
  if (input_widths.empty()) return 0;
  Enumeration e;
  e.cols = static_cast<int64_t>(std::min<uint64_t>(cols, INT32_MAX));
  e.min_degree = attr_i(attrs, "min_degree", 1);
  e.max_degree = attr_i(attrs, "max_degree", 2);
  e.interaction_only = attr_b(attrs, "interaction_only", false);
  e.include_bias = attr_b(attrs, "include_bias", true);
  // A count past the term list's bound stops there: every run of the width is refused anyway.
  const TermCount count =
      count_terms(e, kTermListBytes / kTermBytes, kTermListBytes / kFactorBytes);
  return saturating_mul(count.terms, sizeof(double));
}

Status op_polynomial_features(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kOpName);
  if (!formed.ok()) return formed.status();
  const FeatureMatrix& x = formed.value();
  const int64_t rows = n_rows > 0 ? n_rows : 0;
  StatusOr<std::shared_ptr<const KeptTerms>> kept = terms_for(store, inputs, attrs, x.cols());
  if (!kept.ok()) return kept.status();
  const TermRuns& runs = kept.value()->runs;
  if (Status s =
          check_output_elements(kOpName, "output", store.judged_rows(outputs[0], rows), runs.terms);
      !s.ok())
    return s;
  Tensor out = on_precision(x, [&](auto tag) { return evaluate<decltype(tag)>(x, rows, runs); });
  store_output(store, outputs, std::move(out));
  return Status();
}

}  // namespace zyvo::rt::impl
