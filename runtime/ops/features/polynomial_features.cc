// Polynomial features: products of powers of X's columns, either every monomial whose degree lies
// in [min_degree, max_degree] in ascending lexicographic order of the exponent vectors, or the
// monomials listed row by row in an explicit "powers" matrix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/working_memory.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.feature/PolynomialFeatures";
// The most one call's term list may take (degree 2 over about 3,600 columns), and what a term and
// a factor of it take at most.
constexpr uint64_t kTermListBytes = uint64_t{256} << 20;
constexpr uint64_t kTermBytes = 8;
constexpr uint64_t kFactorBytes = 16;

// Monomials as the non-zero (column, exponent) factors of each term, in column order.
struct TermList {
  std::vector<int32_t> columns;
  std::vector<int32_t> exponents;
  std::vector<int64_t> starts{0};  // term c has factors starts[c] .. starts[c + 1] - 1

  int64_t size() const { return static_cast<int64_t>(starts.size()) - 1; }
  void add_factor(int32_t column, int32_t exponent) {
    columns.push_back(column);
    exponents.push_back(exponent);
  }
  void end_term() { starts.push_back(static_cast<int64_t>(columns.size())); }
};

struct Enumeration {
  int64_t cols = 0;
  int64_t min_degree = 1;
  int64_t max_degree = 2;
  bool interaction_only = false;
  bool include_bias = true;
};

// min(C(n, r), limit + 1).
uint64_t binomial_capped(uint64_t n, uint64_t r, uint64_t limit) {
  if (r > n) return 0;
  r = std::min(r, n - r);
  // c runs through C(n - r + i, i), which grows with i and ends at C(n, r); every product is
  // exact and below 2^128 because c stays at most limit before it is multiplied.
  unsigned __int128 c = 1;
  for (uint64_t i = 1; i <= r; ++i) {
    c = c * (n - r + i) / i;
    if (c > limit) return limit + 1;
  }
  return static_cast<uint64_t>(c);
}

struct TermCount {
  uint64_t terms = 0;
  uint64_t factors = 0;  // an upper bound on the non-zero exponents of all terms
};

// What the enumeration gives, counted before anything is built. Once the terms pass
// `term_limit` or the factors pass `factor_limit` the counting stops with a count above the limit.
TermCount count_terms(const Enumeration& e, uint64_t term_limit, uint64_t factor_limit) {
  TermCount count;
  count.terms = e.include_bias ? 1 : 0;
  if (e.cols == 0) {
    count.terms += e.min_degree <= 0 ? 1 : 0;
    return count;
  }
  if (e.max_degree < 0 || e.min_degree > e.max_degree) return count;
  const uint64_t cols = static_cast<uint64_t>(e.cols);
  const int64_t top = e.interaction_only ? std::min(e.max_degree, e.cols) : e.max_degree;
  for (int64_t d = std::max<int64_t>(e.min_degree, 0); d <= top; ++d) {
    const uint64_t degree = static_cast<uint64_t>(d);
    // Exponent vectors of total degree d: C(cols, d) with exponents 0 and 1, else
    // C(cols + d - 1, d), which never shrinks as d grows (so the loop ends within term_limit
    // steps).
    const uint64_t of_degree = e.interaction_only
                                   ? binomial_capped(cols, degree, term_limit)
                                   : binomial_capped(cols + degree - 1, degree, term_limit);
    count.terms = saturating_add(count.terms, of_degree);
    count.factors =
        saturating_add(count.factors, saturating_mul(of_degree, std::min(degree, cols)));
    if (count.terms > term_limit || count.factors > factor_limit) return count;
  }
  return count;
}

// Appends the terms in ascending lexicographic order of exponent vectors (column 0 slowest).
// Iterative: prefixes that cannot complete to a term are not entered, so the work is bounded by
// the number of terms times the width.
void enumerate_terms(const Enumeration& e, TermList& terms) {
  if (e.include_bias) terms.end_term();
  if (e.cols == 0) {
    if (e.min_degree <= 0) terms.end_term();
    return;
  }
  if (e.max_degree < 0 || e.min_degree > e.max_degree) return;
  const int64_t cap = e.interaction_only ? 1 : e.max_degree;
  const int64_t last = e.cols - 1;
  std::vector<int64_t> exponent(static_cast<size_t>(e.cols), -1);
  std::vector<int64_t> prefix_sum(static_cast<size_t>(e.cols) + 1, 0);
  const auto emit = [&](int64_t last_exponent) {
    for (int64_t j = 0; j < last; ++j) {
      if (exponent[j] > 0)
        terms.add_factor(static_cast<int32_t>(j), static_cast<int32_t>(exponent[j]));
    }
    if (last_exponent > 0)
      terms.add_factor(static_cast<int32_t>(last), static_cast<int32_t>(last_exponent));
    terms.end_term();
  };
  int64_t j = 0;
  while (j >= 0) {
    const int64_t sum = prefix_sum[j];
    if (j == last) {
      const int64_t lo = std::max<int64_t>(0, e.min_degree - sum);
      const int64_t hi = std::min(cap, e.max_degree - sum);
      for (int64_t v = lo; v <= hi; ++v) emit(v);
      --j;
      continue;
    }
    ++exponent[j];
    if (exponent[j] > cap || sum + exponent[j] > e.max_degree) {
      exponent[j] = -1;
      --j;
      continue;
    }
    // With exponents 0 and 1 only, the remaining columns may be unable to reach min_degree.
    if (e.interaction_only && sum + exponent[j] + (last - j) < e.min_degree) continue;
    prefix_sum[j + 1] = sum + exponent[j];
    ++j;
  }
}

// Terms from an explicit exponent matrix: row c gives term c; its elements past X's width, and
// past the tensor's end, count as exponent 0, as do exponents below 1 and non-numbers.
void listed_terms(const Parameter<double>& powers, int64_t cols, TermList& terms) {
  const int64_t stride = powers.cols();
  for (int64_t c = 0; c < powers.rows(); ++c) {
    for (int64_t j = 0; j < std::min(cols, stride); ++j) {
      const int64_t index = c * stride + j;
      if (index >= powers.size()) break;
      const int32_t exponent = truncate_to_int32(powers[index], 0);
      if (exponent >= 1) terms.add_factor(static_cast<int32_t>(j), exponent);
    }
    terms.end_term();
  }
}

template <typename T>
Tensor evaluate(const FeatureMatrix& x, int64_t rows, const TermList& terms) {
  const int64_t cols = x.cols();
  const int64_t n_terms = terms.size();
  Tensor out = Tensor::dense(kDataTypeOf<T>, static_cast<int>(rows), static_cast<int>(n_terms));
  if (n_terms == 0 || rows == 0) return out;
  std::vector<T> exponents(terms.exponents.begin(), terms.exponents.end());
  const T* in = x.data<T>();
  T* result = static_cast<T*>(out.mutable_data());
  for (int64_t i = 0; i < rows; ++i) {
    const T* row = in + i * cols;
    for (int64_t c = 0; c < n_terms; ++c) {
      T value = T(1);
      for (int64_t f = terms.starts[c]; f < terms.starts[c + 1]; ++f)
        value *= std::pow(row[terms.columns[f]], exponents[f]);
      result[i * n_terms + c] = value;
    }
  }
  return out;
}

}  // namespace

Status op_polynomial_features(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<FeatureMatrix> formed = FeatureMatrix::form(store, inputs, n_rows, kOpName);
  if (!formed.ok()) return formed.status();
  const FeatureMatrix& x = formed.value();
  const int64_t rows = n_rows > 0 ? n_rows : 0;
  const int64_t cols = x.cols();

  // Exponents are read from the tensor's own element type; double holds every 32-bit value.
  const Parameter<double> powers(
      resolve_t(store, inputs, parameter_position(inputs, 0), attrs, "powers"));
  TermList terms;
  std::optional<WorkingMemoryCharge> list_memory;
  if (powers.present() && powers.rows() > 0) {
    if (Status s =
            check_output_elements(kOpName, "output", request_rows_of(store, rows), powers.rows());
        !s.ok())
      return s;
    // The listed terms are the prediction's working memory: a start for each term, a factor for
    // each listed exponent at most.
    list_memory.emplace(
        saturating_add(saturating_mul(kTermBytes, static_cast<uint64_t>(powers.rows())),
                       saturating_mul(kFactorBytes, static_cast<uint64_t>(powers.size()))));
    listed_terms(powers, cols, terms);
  } else {
    Enumeration e;
    e.cols = cols;
    e.min_degree = attr_i(attrs, "min_degree", 1);
    e.max_degree = attr_i(attrs, "max_degree", 2);
    e.interaction_only = attr_b(attrs, "interaction_only", false);
    e.include_bias = attr_b(attrs, "include_bias", true);
    // The term list is the same for every row, so it is held to a size of its own, whatever the
    // request: 8 bytes a term and 16 a factor (its column, its exponent and the exponent in T).
    const TermCount count =
        count_terms(e, kTermListBytes / kTermBytes, kTermListBytes / kFactorBytes);
    if (saturating_add(saturating_mul(kTermBytes, count.terms),
                       saturating_mul(kFactorBytes, count.factors)) > kTermListBytes) {
      // The counts stop growing once they pass a limit, so the message gives no figure.
      return op_error(kOpName, "the terms for " + std::to_string(cols) +
                                   " input columns need more than the " +
                                   std::to_string(kTermListBytes) + " bytes a term list may take");
    }
    if (Status s = check_output_elements(kOpName, "output", request_rows_of(store, rows),
                                         static_cast<int64_t>(count.terms));
        !s.ok())
      return s;
    enumerate_terms(e, terms);
  }
  Tensor out = on_precision(x, [&](auto tag) { return evaluate<decltype(tag)>(x, rows, terms); });
  store_output(store, outputs, std::move(out));
  return Status();
}

}  // namespace zyvo::rt::impl
