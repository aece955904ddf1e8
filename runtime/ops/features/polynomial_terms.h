// The terms of the polynomial-features operator: its monomials as lists of factors, enumerated by
// degree or read from a listed exponent table of any element type and layout, and counted before
// they are made. Called by the operator's runs, its load-time preparation and its row cost.
// Pure functions over caller-owned objects; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Monomials as the non-zero (column, exponent) factors of each term, in column order. A factor
// names a power, one of the distinct (column, exponent) pairs, which a row computes once for all
// the terms that share it.
struct TermList {
  std::vector<int32_t> power_columns;
  std::vector<int32_t> power_exponents;
  std::vector<uint32_t> factors;    // the powers of every term, term after term
  std::vector<uint32_t> starts{0};  // term c has factors starts[c] .. starts[c + 1] - 1

  int64_t size() const { return static_cast<int64_t>(starts.size()) - 1; }
  uint32_t add_power(int32_t column, int32_t exponent) {
    power_columns.push_back(column);
    power_exponents.push_back(exponent);
    return static_cast<uint32_t>(power_columns.size() - 1);
  }
  void add_factor(uint32_t power) { factors.push_back(power); }
  void end_term() { starts.push_back(static_cast<uint32_t>(factors.size())); }
  uint64_t bytes() const {
    return sizeof(TermList) +
           4 * (power_columns.size() + power_exponents.size() + factors.size() + starts.size());
  }
};

// The attributes of the enumerated terms, over an X of `cols` columns.
struct Enumeration {
  int64_t cols = 0;
  int64_t min_degree = 1;
  int64_t max_degree = 2;
  bool interaction_only = false;
  bool include_bias = true;
};

struct TermCount {
  uint64_t terms = 0;
  uint64_t factors = 0;  // an upper bound on the non-zero exponents of all terms
};

// What the enumeration gives, counted before anything is built. Once the terms pass
// `term_limit` or the factors pass `factor_limit` the counting stops with a count above the limit.
TermCount count_terms(const Enumeration& e, uint64_t term_limit, uint64_t factor_limit);

// Appends the terms in ascending lexicographic order of exponent vectors (column 0 slowest).
void enumerate_terms(const Enumeration& e, TermList& terms);

// The factors (exponents of 1 or more) that listed_terms finds in `powers` over `cols` columns,
// counted from the stored cells, without visiting a sparse table's unstored cells one by one.
uint64_t listed_factor_count(const Tensor& powers, int64_t cols);

// Terms from a listed exponent table: row c gives term c, its element (c, j) for j below both
// `cols` and the table's columns the exponent of column j, read with the table's own element
// type (truncated toward zero; below 1, non-numbers and elements past a dense buffer's end count
// as 0; a sparse table's unstored cells have its default value).
void listed_terms(const Tensor& powers, int64_t cols, TermList& terms);

}  // namespace zyvo::rt::impl
