#include "runtime/ops/features/polynomial_terms.h"

#include <algorithm>
#include <unordered_map>

#include "runtime/core/cast_kernels.h"
#include "runtime/core/csr_check.h"
#include "runtime/core/tensor_size.h"
#include "runtime/ops/features/feature_frame.h"

namespace zyvo::rt::impl {
namespace {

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

// The exponent an element reads as: its number truncated toward zero, 0 below 1 and for what has
// no number.
int32_t exponent_of(double value) { return std::max(truncate_to_int32(value, 0), 0); }

int32_t exponent_at(DataType dtype, const unsigned char* base, int64_t index) {
  if (!has_numeric_reading(dtype)) return 0;
  return exponent_of(
      convert_element<double>(dtype, base + static_cast<size_t>(index) * Tensor::elem_size(dtype)));
}

// The exponents of a listed table, row by row: for_each_factor(c, cols, fn) calls fn(j, e) for
// every exponent e >= 1 of row c at a column j below cols and the table's width, j increasing.
class ListedExponents {
 public:
  explicit ListedExponents(const Tensor& powers) : powers_(powers) {
    if (powers.layout != TensorLayout::SPARSE_CSR) {
      const int64_t shape = int64_t{std::max(powers.rows, 0)} * std::max(powers.cols, 0);
      if (powers.layout == TensorLayout::SCALAR) {
        held_ = std::min<int64_t>(shape, 1);
      } else if (powers.data() == nullptr) {
        held_ = 0;
      } else if (powers.extras && powers.extras->external) {
        held_ = shape;
      } else {
        held_ = std::min<int64_t>(
            shape, static_cast<int64_t>(powers.store.nbytes / Tensor::elem_size(powers.dtype)));
      }
      return;
    }
    if (!powers.extras || !powers.extras->csr) return;
    csr_ = powers.extras->csr.get();
    check_csr_arrays(powers.rows, powers.cols,
                     csr_->values.size() / Tensor::elem_size(powers.dtype), csr_->indices,
                     csr_->indptr);
    default_exponent_ = exponent_of(csr_->default_value);
  }

  int64_t rows() const { return std::max(powers_.rows, 0); }

  template <typename Fn>
  void for_each_factor(int64_t c, int64_t cols, Fn&& fn) const {
    const int64_t stride = std::max(powers_.cols, 0);
    const int64_t width = std::min(cols, stride);
    if (csr_ == nullptr) {
      if (powers_.layout == TensorLayout::SPARSE_CSR) return;
      const auto* base = static_cast<const unsigned char*>(powers_.data());
      for (int64_t j = 0; j < width; ++j) {
        const int64_t index = c * stride + j;
        if (index >= held_) break;
        const int32_t e = exponent_at(powers_.dtype, base, index);
        if (e >= 1) fn(j, e);
      }
      return;
    }
    const int32_t* indices = csr_->indices.data();
    const int64_t first = csr_->indptr[static_cast<size_t>(c)];
    const int64_t last = csr_->indptr[static_cast<size_t>(c) + 1];
    if (!strictly_ascending(indices, first, last)) {
      // A row that lists a column twice, or out of order, reads as its dense form does: the
      // default, then each stored cell in turn.
      std::vector<int32_t> row(static_cast<size_t>(width), default_exponent_);
      for (int64_t k = first; k < last; ++k) {
        if (indices[k] < width) row[static_cast<size_t>(indices[k])] = stored(k);
      }
      for (int64_t j = 0; j < width; ++j) {
        if (row[static_cast<size_t>(j)] >= 1) fn(j, row[static_cast<size_t>(j)]);
      }
      return;
    }
    int64_t j = 0;
    for (int64_t k = first; k < last && indices[k] < width; ++k) {
      if (default_exponent_ >= 1) {
        for (; j < indices[k]; ++j) fn(j, default_exponent_);
      }
      const int32_t e = stored(k);
      if (e >= 1) fn(static_cast<int64_t>(indices[k]), e);
      j = indices[k] + 1;
    }
    if (default_exponent_ >= 1) {
      for (; j < width; ++j) fn(j, default_exponent_);
    }
  }

  // What for_each_factor finds in every row, from the stored cells alone.
  uint64_t factor_count(int64_t cols) const {
    uint64_t count = 0;
    const int64_t width = std::min<int64_t>(cols, std::max(powers_.cols, 0));
    for (int64_t c = 0; c < rows(); ++c) {
      if (csr_ == nullptr) {
        for_each_factor(c, cols, [&](int64_t, int32_t) { ++count; });
        continue;
      }
      const int64_t first = csr_->indptr[static_cast<size_t>(c)];
      const int64_t last = csr_->indptr[static_cast<size_t>(c) + 1];
      if (!strictly_ascending(csr_->indices.data(), first, last)) {
        for_each_factor(c, cols, [&](int64_t, int32_t) { ++count; });
        continue;
      }
      uint64_t stored_in_row = 0;
      for (int64_t k = first; k < last && csr_->indices[k] < width; ++k) {
        ++stored_in_row;
        count += stored(k) >= 1 ? 1 : 0;
      }
      if (default_exponent_ >= 1) count += static_cast<uint64_t>(width) - stored_in_row;
    }
    return count;
  }

 private:
  static bool strictly_ascending(const int32_t* indices, int64_t first, int64_t last) {
    for (int64_t k = first + 1; k < last; ++k) {
      if (indices[k] <= indices[k - 1]) return false;
    }
    return true;
  }
  int32_t stored(int64_t k) const { return exponent_at(powers_.dtype, csr_->values.data(), k); }

  const Tensor& powers_;
  const Tensor::Csr* csr_ = nullptr;
  int64_t held_ = 0;
  int32_t default_exponent_ = 0;
};

}  // namespace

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

// The vectors that extend a prefix of columns below j come in this order: the one with no further
// factor first, then those whose next factor is on the last column, then on the one before, and
// so on down to column j; for one column, the smaller exponent first. A prefix that cannot reach
// min_degree is not entered, so every prefix visited ends in a term and each term costs its
// factors. Iterative: a term of a million factors does not recurse a million levels.
void enumerate_terms(const Enumeration& e, TermList& terms) {
  if (e.include_bias) terms.end_term();
  if (e.cols == 0) {
    if (e.min_degree <= 0) terms.end_term();
    return;
  }
  if (e.max_degree < 0 || e.min_degree > e.max_degree) return;
  const int64_t cols = e.cols;
  const int64_t min_degree = std::max<int64_t>(e.min_degree, 0);
  // The exponents a factor may have, and the power of (column, exponent) at
  // column * span + exponent - lowest; with one column only the exponents from min_degree occur.
  const int64_t lowest = e.interaction_only || cols > 1 ? 1 : std::max<int64_t>(min_degree, 1);
  const int64_t highest = e.interaction_only ? 1 : e.max_degree;
  const int64_t span = highest >= lowest ? highest - lowest + 1 : 0;
  for (int64_t j = 0; j < cols && span > 0 && e.max_degree > 0; ++j) {
    for (int64_t v = lowest; v <= highest; ++v)
      terms.add_power(static_cast<int32_t>(j), static_cast<int32_t>(v));
  }
  const auto power_of = [&](int64_t column, int64_t exponent) {
    return static_cast<uint32_t>(column * span + exponent - lowest);
  };
  // A prefix: the columns from `from` on are still free, `sum` the degree so far; its next factor
  // is (column, exponent).
  struct Prefix {
    int64_t from, sum, column, exponent;
  };
  std::vector<Prefix> prefixes;
  std::vector<uint32_t> chosen;  // the factors of the prefix on top, in column order
  // The last column whose factor can still complete a term, and the smallest exponent there.
  const auto last_column = [&](const Prefix& p) {
    const int64_t missing = std::max<int64_t>(min_degree - p.sum, 0);
    return e.interaction_only ? cols - std::max<int64_t>(missing, 1) : cols - 1;
  };
  const auto first_exponent = [&](const Prefix& p, int64_t column) {
    return !e.interaction_only && column == cols - 1 ? std::max<int64_t>(min_degree - p.sum, 1)
                                                     : int64_t{1};
  };
  const auto enter = [&](int64_t from, int64_t sum) {
    if (sum >= min_degree) {
      for (const uint32_t f : chosen) terms.add_factor(f);
      terms.end_term();
    }
    if (sum >= e.max_degree || from >= cols) return;
    Prefix p{from, sum, 0, 0};
    p.column = last_column(p);
    if (p.column < from) return;
    p.exponent = first_exponent(p, p.column) - 1;
    prefixes.push_back(p);
  };
  enter(0, 0);
  while (!prefixes.empty()) {
    Prefix& p = prefixes.back();
    const int64_t top = e.interaction_only ? 1 : e.max_degree - p.sum;
    if (++p.exponent > top) {
      if (--p.column < p.from) {
        prefixes.pop_back();
        continue;
      }
      p.exponent = first_exponent(p, p.column);
    }
    // The factor this prefix chose before (its prefixes are done) gives way to the next one.
    chosen.resize(prefixes.size() - 1);
    chosen.push_back(power_of(p.column, p.exponent));
    const int64_t column = p.column, sum = p.sum + p.exponent;
    enter(column + 1, sum);
  }
  // Degrees no term reaches (interaction_only past the width) leave the powers unused.
  if (terms.factors.empty()) {
    terms.power_columns.clear();
    terms.power_exponents.clear();
  }
}

uint64_t listed_factor_count(const Tensor& powers, int64_t cols) {
  return ListedExponents(powers).factor_count(cols);
}

void listed_terms(const Tensor& powers, int64_t cols, TermList& terms) {
  const ListedExponents exponents(powers);
  std::unordered_map<uint64_t, uint32_t> power_index;
  for (int64_t c = 0; c < exponents.rows(); ++c) {
    exponents.for_each_factor(c, cols, [&](int64_t j, int32_t exponent) {
      const uint64_t pair = static_cast<uint64_t>(j) << 32 | static_cast<uint32_t>(exponent);
      const auto [it, added] = power_index.try_emplace(pair, 0);
      if (added) it->second = terms.add_power(static_cast<int32_t>(j), exponent);
      terms.add_factor(it->second);
    });
    terms.end_term();
  }
}

}  // namespace zyvo::rt::impl
