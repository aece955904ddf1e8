// A polynomial term list compiled for evaluation: runs of consecutive terms that share every
// factor but the last, whose last factors are consecutive powers of one exponent, so that a run
// is one prefix product times a contiguous stretch of a row's values, one multiplication a term.
// The operator compiles a list once per node and input width and evaluates rows with it; the
// run kernel has an AVX2 form (eight floats or four doubles a register), a wide form for
// AVX-512 chosen once per process, and a scalar twin, all giving the same bits, which are those
// of multiplying 1 by each factor's power in column order. Pure functions over caller-owned
// objects; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/float_or_double.h"
#include "runtime/ops/features/polynomial_terms.h"

namespace zyvo::rt::impl {

// Terms [first, first + length) of a row are the product of the prefix's values, multiplied into
// 1 in order, times value[source + k] for the k-th of them.
struct TermRun {
  uint32_t prefix_begin;  // its prefix: prefix[prefix_begin .. the next run's prefix_begin)
  uint32_t source;
  uint32_t length;
};

// Invariants (compile_runs):
//  1. The runs cover the terms in order, each of length 1 or more; run_prefix_end(r) is
//     prefix_begin of run r + 1, or prefix.size() for the last run.
//  2. A row's value buffer has value_count() values: the distinct powers (the term list's, at
//     their positions), then the gathered copies (value[powers + t] = value[gathered[t]]), then 1,
//     the value of a term of no factor. Every prefix index and every source + k lies inside it.
struct TermRuns {
  int64_t terms = 0;
  std::vector<int32_t> power_columns;
  std::vector<int32_t> power_exponents;
  std::vector<uint32_t> gathered;
  std::vector<uint32_t> prefix;
  std::vector<TermRun> runs;

  size_t powers() const { return power_columns.size(); }
  size_t value_count() const { return power_columns.size() + gathered.size() + 1; }
  uint32_t run_prefix_end(size_t r) const {
    return r + 1 < runs.size() ? runs[r + 1].prefix_begin : static_cast<uint32_t>(prefix.size());
  }
  uint64_t bytes() const {
    return sizeof(TermRuns) +
           4 * (power_columns.size() + power_exponents.size() + gathered.size() + prefix.size()) +
           sizeof(TermRun) * runs.size();
  }
};

// The runs of `terms`, in their order.
TermRuns compile_runs(const TermList& terms);

// The loop every form of the run kernel shares: each run's prefix product, multiplied into 1 in
// order, then scale(product, values + source, out, length) writes out[k] = product * source[k].
template <FloatOrDouble T, typename Scale>
inline void for_each_run(const TermRuns& runs, const T* values, T* row_out, Scale scale) {
  const uint32_t* prefix = runs.prefix.data();
  for (size_t r = 0; r < runs.runs.size(); ++r) {
    const TermRun& run = runs.runs[r];
    T product = T(1);
    for (uint32_t f = run.prefix_begin; f < runs.run_prefix_end(r); ++f)
      product *= values[prefix[f]];
    if (run.length == 1) {
      *row_out++ = product * values[run.source];
      continue;
    }
    scale(product, values + run.source, row_out, run.length);
    row_out += run.length;
  }
}

// The `rows` rows of x (row-major, `cols` columns) as the terms' products, into out (rows x
// terms, row-major). Each row first computes its powers (std::pow of its column and exponent in
// T, or 1 for a column at or past `cols`), then the runs.
template <FloatOrDouble T>
void evaluate_runs(const TermRuns& runs, const T* x, int64_t cols, int64_t rows, T* out);

// One row's terms from its value buffer (value_count() values), by the kernel of this CPU.
template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out);

namespace reference {
// The scalar twin of run_terms.
template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out);
}  // namespace reference

namespace avx2 {
template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out);
}  // namespace avx2

namespace avx512 {
// Only where cpu_has_avx512().
template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out);
}  // namespace avx512

}  // namespace zyvo::rt::impl
