// Polynomial features: products of powers of X's columns, either every monomial whose degree lies
// in [min_degree, max_degree] in ascending lexicographic order of the exponent vectors, or the
// monomials listed row by row in an explicit "powers" matrix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/memo_table.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/value_store.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/features/numeric_transforms.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr const char* kOpName = "zyvo.feature/PolynomialFeatures";
// The most one term list may take (degree 2 over about 3,600 columns), and what a term and
// a factor of it take at most.
constexpr uint64_t kTermListBytes = uint64_t{256} << 20;
constexpr uint64_t kTermBytes = 8;
constexpr uint64_t kFactorBytes = 16;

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

// Appends the terms in ascending lexicographic order of exponent vectors (column 0 slowest). The
// vectors that extend a prefix of columns below j come in this order: the one with no further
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

// Terms from an explicit exponent matrix: row c gives term c; its elements past X's width, and
// past the tensor's end, count as exponent 0, as do exponents below 1 and non-numbers. With a
// `factors` count instead of a list, only counts the factors the list would hold.
template <typename T>
void listed_terms(const Parameter<T>& powers, int64_t cols, TermList* terms, uint64_t* factors) {
  const int64_t stride = powers.cols();
  std::unordered_map<uint64_t, uint32_t> power_index;
  for (int64_t c = 0; c < powers.rows(); ++c) {
    for (int64_t j = 0; j < std::min(cols, stride); ++j) {
      const int64_t index = c * stride + j;
      if (index >= powers.size()) break;
      const int32_t exponent = truncate_to_int32(static_cast<double>(powers[index]), 0);
      if (exponent < 1) continue;
      if (terms == nullptr) {
        ++*factors;
        continue;
      }
      const uint64_t pair = static_cast<uint64_t>(j) << 32 | static_cast<uint32_t>(exponent);
      const auto [it, added] = power_index.try_emplace(pair, 0);
      if (added) it->second = terms->add_power(static_cast<int32_t>(j), exponent);
      terms->add_factor(it->second);
    }
    if (terms != nullptr) terms->end_term();
  }
}

// Each row's powers once, then each term the product of its factors' powers in column order: the
// bits of multiplying by every factor's power in turn. A power of a column past X's width (in a
// list made at load over all the exponents' columns) is 1, which leaves out its factor.
template <typename T>
Tensor evaluate(const FeatureMatrix& x, int64_t rows, const TermList& terms) {
  const int64_t cols = x.cols();
  const int64_t n_terms = terms.size();
  Tensor out =
      Tensor::uninitialized(kDataTypeOf<T>, static_cast<int>(rows), static_cast<int>(n_terms));
  if (n_terms == 0 || rows == 0) return out;
  const size_t n_powers = terms.power_columns.size();
  std::vector<T> exponents(terms.power_exponents.begin(), terms.power_exponents.end());
  std::vector<T> power(n_powers);
  const int32_t* power_columns = terms.power_columns.data();
  const uint32_t* factors = terms.factors.data();
  const uint32_t* starts = terms.starts.data();
  const T* in = x.data<T>();
  T* result = static_cast<T*>(out.mutable_data());
  for (int64_t i = 0; i < rows; ++i) {
    const T* row = in + i * cols;
    for (size_t k = 0; k < n_powers; ++k) {
      power[k] = power_columns[k] < cols ? std::pow(row[power_columns[k]], exponents[k]) : T(1);
    }
    T* row_out = result + i * n_terms;
    for (int64_t c = 0; c < n_terms; ++c) {
      T value = T(1);
      for (uint32_t f = starts[c]; f < starts[c + 1]; ++f) value *= power[factors[f]];
      row_out[c] = value;
    }
  }
  return out;
}

// A term list a node keeps, with the exponent constant it was read from (held, so that the
// address in its key names no other tensor while it is kept).
struct KeptTerms {
  std::shared_ptr<const Tensor> powers;
  TermList terms;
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
  if (listed) {
    // Exponents are read from the tensor's own element type; double holds every 32-bit value.
    const Parameter<double> powers(source);
    // While it is built the list is the prediction's working memory: a start for each term, a
    // factor for each listed exponent at most.
    const WorkingMemoryCharge list_memory(
        saturating_add(saturating_mul(kTermBytes, static_cast<uint64_t>(powers.rows())),
                       saturating_mul(kFactorBytes, static_cast<uint64_t>(powers.size()))));
    listed_terms(powers, cols, &kept->terms, nullptr);
  } else if (Status s = enumerated_terms(e, kept->terms); !s.ok()) {
    return s;
  }
  if (memo == nullptr) return std::shared_ptr<const KeptTerms>(std::move(kept));
  const uint64_t bytes = kept->terms.bytes();
  return memo->keep<KeptTerms>(std::move(key), std::move(kept), bytes, kTermListBytes);
}

// The list of a listed exponent constant, over all its columns, held for every run.
template <typename T>
Status hold_listed_terms(const PrepareContext& node, const std::shared_ptr<const Tensor>& source,
                         MemoTable& memo) {
  const Parameter<T> powers(source.get());
  uint64_t factors = 0;
  listed_terms(powers, powers.cols(), nullptr, &factors);
  // A start for each term, and for each factor its index and at most one power (a column and an
  // exponent) of its own.
  const uint64_t bytes =
      saturating_add(sizeof(KeptTerms) + 4 * (static_cast<uint64_t>(powers.rows()) + 1),
                     saturating_mul(12, factors));
  if (Status s = node.charge("its listed term list", bytes); !s.ok()) return s;
  auto kept = std::make_shared<KeptTerms>();
  kept->powers = source;
  listed_terms(powers, powers.cols(), &kept->terms, nullptr);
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
  // Single precision holds every FLOAT32 exponent as it is; double every other element type's.
  if (constant->second->dtype == DataType::FLOAT32) {
    return hold_listed_terms<float>(node, constant->second, *memo);
  }
  return hold_listed_terms<double>(node, constant->second, *memo);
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
  const TermList& terms = kept.value()->terms;
  if (Status s =
          check_output_elements(kOpName, "output", request_rows_of(store, rows), terms.size());
      !s.ok())
    return s;
  Tensor out = on_precision(x, [&](auto tag) { return evaluate<decltype(tag)>(x, rows, terms); });
  store_output(store, outputs, std::move(out));
  return Status();
}

}  // namespace zyvo::rt::impl
