#include "runtime/ops/features/polynomial_runs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <tuple>

#include "runtime/core/cpu_features.h"
#include "runtime/core/thread_scratch.h"

namespace zyvo::rt::impl {
namespace {

// The last factor of a term of no factor: the buffer's 1, placed once the gathered values are.
constexpr uint32_t kOne = UINT32_MAX;
// Shorter runs are evaluated term by term: gathering their powers would cost what it saves.
constexpr uint32_t kShortestGatheredRun = 4;

// Consecutive terms whose prefixes are equal and whose last factors are the powers last0,
// last0 + step, last0 + 2 step, ... (power indices of the term list).
struct RawRun {
  uint32_t prefix_from;  // the prefix: terms.factors[prefix_from .. prefix_from + prefix_count)
  uint32_t prefix_count;
  uint32_t last0;
  int64_t step;
  uint32_t length;
  uint32_t source = 0;  // set once the gathered values are placed
};

bool same_prefix(const TermList& terms, const RawRun& run, uint32_t from, uint32_t count) {
  return run.prefix_count == count &&
         std::equal(terms.factors.begin() + run.prefix_from,
                    terms.factors.begin() + run.prefix_from + count, terms.factors.begin() + from);
}

std::vector<RawRun> raw_runs(const TermList& terms) {
  std::vector<RawRun> runs;
  for (int64_t c = 0; c < terms.size(); ++c) {
    const uint32_t begin = terms.starts[static_cast<size_t>(c)];
    const uint32_t end = terms.starts[static_cast<size_t>(c) + 1];
    const uint32_t count = end > begin ? end - begin - 1 : 0;
    const uint32_t last = end > begin ? terms.factors[end - 1] : kOne;
    if (!runs.empty() && last != kOne) {
      RawRun& run = runs.back();
      if (run.last0 != kOne && same_prefix(terms, run, begin, count)) {
        const int64_t step = int64_t{last} - run.last0;
        if (run.length == 1 && step != 0) {
          run.step = step;
          ++run.length;
          continue;
        }
        if (run.length > 1 && step == run.step * run.length) {
          ++run.length;
          continue;
        }
      }
    }
    runs.push_back(RawRun{begin, count, last, 0, 1});
  }
  return runs;
}

// Places the last factors of every long run in the gathered values. Runs along one line of power
// indices (one step size, one residue, one direction) share the values where they overlap: the
// runs x_i x_j over j of every i read stretches of the same powers.
void gather_long_runs(std::vector<RawRun>& runs, TermRuns& out) {
  using Line = std::tuple<int64_t, int64_t, bool>;  // |step|, residue, ascending
  struct Stretch {
    int64_t lo, hi;  // positions q along the line: power index residue + q |step|
    size_t run;
  };
  std::map<Line, std::vector<Stretch>> lines;
  for (size_t r = 0; r < runs.size(); ++r) {
    const RawRun& run = runs[r];
    if (run.length < kShortestGatheredRun) continue;
    const int64_t size = std::abs(run.step);
    const int64_t residue = int64_t{run.last0} % size;
    const int64_t q0 = (int64_t{run.last0} - residue) / size;
    const bool ascending = run.step > 0;
    const int64_t lo = ascending ? q0 : q0 - (run.length - 1);
    const int64_t hi = ascending ? q0 + (run.length - 1) : q0;
    lines[Line{size, residue, ascending}].push_back({lo, hi, r});
  }
  const uint32_t powers = static_cast<uint32_t>(out.powers());
  for (auto& [line, stretches] : lines) {
    const auto [size, residue, ascending] = line;
    std::sort(stretches.begin(), stretches.end(),
              [](const Stretch& a, const Stretch& b) { return a.lo < b.lo; });
    for (size_t s = 0; s < stretches.size();) {
      // One segment of gathered values for the stretches that overlap or touch.
      int64_t lo = stretches[s].lo, hi = stretches[s].hi;
      size_t t = s + 1;
      for (; t < stretches.size() && stretches[t].lo <= hi + 1; ++t)
        hi = std::max(hi, stretches[t].hi);
      const int64_t first = static_cast<int64_t>(out.gathered.size());
      for (int64_t k = 0; k <= hi - lo; ++k) {
        const int64_t q = ascending ? lo + k : hi - k;
        out.gathered.push_back(static_cast<uint32_t>(residue + q * size));
      }
      for (size_t u = s; u < t; ++u) {
        RawRun& run = runs[stretches[u].run];
        const int64_t q0 = (int64_t{run.last0} - residue) / size;
        run.source = static_cast<uint32_t>(powers + first + (ascending ? q0 - lo : hi - q0));
      }
      s = t;
    }
  }
}

}  // namespace

TermRuns compile_runs(const TermList& terms) {
  TermRuns out;
  out.terms = terms.size();
  out.power_columns = terms.power_columns;
  out.power_exponents = terms.power_exponents;
  std::vector<RawRun> runs = raw_runs(terms);
  gather_long_runs(runs, out);
  const uint32_t one = static_cast<uint32_t>(out.powers() + out.gathered.size());
  const auto add_run = [&](const RawRun& run, uint32_t source, uint32_t length) {
    out.runs.push_back(TermRun{static_cast<uint32_t>(out.prefix.size()), source, length});
    out.prefix.insert(out.prefix.end(), terms.factors.begin() + run.prefix_from,
                      terms.factors.begin() + run.prefix_from + run.prefix_count);
  };
  for (const RawRun& run : runs) {
    if (run.length >= kShortestGatheredRun) {
      add_run(run, run.source, run.length);
      continue;
    }
    for (uint32_t k = 0; k < run.length; ++k) {
      const int64_t last = run.last0 == kOne ? one : int64_t{run.last0} + run.step * k;
      add_run(run, static_cast<uint32_t>(last), 1);
    }
  }
  return out;
}

namespace reference {

template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out) {
  for_each_run(runs, values, row_out, [](T product, const T* source, T* out, uint32_t length) {
    for (uint32_t k = 0; k < length; ++k) out[k] = product * source[k];
  });
}

template void run_terms(const TermRuns&, const float*, float*);
template void run_terms(const TermRuns&, const double*, double*);

}  // namespace reference

namespace {

template <FloatOrDouble T>
using RunKernel = void (*)(const TermRuns&, const T*, T*);

// The kernel of this CPU, chosen at the first call.
template <FloatOrDouble T>
RunKernel<T> run_kernel() {
  static const RunKernel<T> kernel = cpu_has_avx512() ? &avx512::run_terms<T> : &avx2::run_terms<T>;
  return kernel;
}

struct RowValues;

}  // namespace

template <FloatOrDouble T>
void run_terms(const TermRuns& runs, const T* values, T* row_out) {
  run_kernel<T>()(runs, values, row_out);
}

template <FloatOrDouble T>
void evaluate_runs(const TermRuns& runs, const T* x, int64_t cols, int64_t rows, T* out) {
  if (runs.terms == 0 || rows <= 0) return;
  const size_t powers = runs.powers();
  const std::vector<T> exponents(runs.power_exponents.begin(), runs.power_exponents.end());
  ScratchBuffer<T> buffer = thread_scratch<T, RowValues>(runs.value_count());
  T* values = buffer.data();
  T* gathered = values + powers;
  values[runs.value_count() - 1] = T(1);
  const int32_t* columns = runs.power_columns.data();
  const RunKernel<T> kernel = run_kernel<T>();
  for (int64_t i = 0; i < rows; ++i) {
    const T* row = x + i * cols;
    for (size_t k = 0; k < powers; ++k) {
      values[k] = columns[k] < cols ? std::pow(row[columns[k]], exponents[k]) : T(1);
    }
    for (size_t t = 0; t < runs.gathered.size(); ++t) gathered[t] = values[runs.gathered[t]];
    kernel(runs, values, out + i * runs.terms);
  }
}

template void run_terms(const TermRuns&, const float*, float*);
template void run_terms(const TermRuns&, const double*, double*);
template void evaluate_runs(const TermRuns&, const float*, int64_t, int64_t, float*);
template void evaluate_runs(const TermRuns&, const double*, int64_t, int64_t, double*);

}  // namespace zyvo::rt::impl
