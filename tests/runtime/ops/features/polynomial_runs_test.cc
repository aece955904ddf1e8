// The compiled runs of polynomial term lists, over term lists generated from every enumeration
// setting and from listed exponents in any order: each row's terms are the products of their
// factors' powers multiplied into 1 in column order, bit for bit, by the scalar twin, the AVX2
// kernel and the AVX-512 kernel alike; and the lists real models bring compile to few runs.
#include "runtime/ops/features/polynomial_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/cpu_features.h"
#include "runtime/core/tensor.h"
#include "runtime/ops/features/polynomial_terms.h"
#include "support/kernel_twins.h"

namespace zyvo::rt::impl {
namespace polynomial_runs_test {
namespace {

using ::zyvo::rt::testing::same_bits_or_nan;

// The definition: term c of a row is 1 multiplied by each of its factors' powers in turn, the
// power of a column at or past the row's width being 1.
template <typename T>
std::vector<T> by_definition(const TermList& terms, const std::vector<T>& x, int64_t cols,
                             int64_t rows) {
  std::vector<T> out;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t c = 0; c < terms.size(); ++c) {
      T value = T(1);
      for (uint32_t f = terms.starts[c]; f < terms.starts[c + 1]; ++f) {
        const uint32_t p = terms.factors[f];
        const int32_t j = terms.power_columns[p];
        value *=
            j < cols ? std::pow(x[i * cols + j], static_cast<T>(terms.power_exponents[p])) : T(1);
      }
      out.push_back(value);
    }
  }
  return out;
}

struct Kernel {
  const char* name;
  void (*run_float)(const TermRuns&, const float*, float*);
  void (*run_double)(const TermRuns&, const double*, double*);
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> all = {
      {"scalar twin", &reference::run_terms<float>, &reference::run_terms<double>},
      {"AVX2", &avx2::run_terms<float>, &avx2::run_terms<double>},
  };
  if (cpu_has_avx512())
    all.push_back({"AVX-512", &avx512::run_terms<float>, &avx512::run_terms<double>});
  return all;
}

// Every kernel gives each row the definition's bits, on rows of ordinary and edge values.
template <typename T>
void expect_every_kernel_gives_the_definition(const TermList& terms, int64_t cols,
                                              const std::string& label) {
  constexpr int64_t kRows = 5;
  std::mt19937 rng(static_cast<uint32_t>(terms.size() * 31 + cols));
  const std::vector<T> x = ::zyvo::rt::testing::values_with_edges<T>(
      static_cast<size_t>(kRows * cols), rng, -2.5, 2.5, 7);
  const std::vector<T> expected = by_definition(terms, x, cols, kRows);
  const TermRuns runs = compile_runs(terms);
  ASSERT_EQ(runs.terms, terms.size()) << label;
  std::vector<T> evaluated(expected.size());
  evaluate_runs(runs, x.data(), cols, kRows, evaluated.data());
  std::vector<T> values(runs.value_count());
  for (const Kernel& kernel : kernels()) {
    for (int64_t i = 0; i < kRows; ++i) {
      // The row's value buffer as evaluate_runs fills it.
      for (size_t k = 0; k < runs.powers(); ++k) {
        const int32_t j = runs.power_columns[k];
        values[k] =
            j < cols ? std::pow(x[i * cols + j], static_cast<T>(runs.power_exponents[k])) : T(1);
      }
      for (size_t t = 0; t < runs.gathered.size(); ++t)
        values[runs.powers() + t] = values[runs.gathered[t]];
      values.back() = T(1);
      std::vector<T> row(static_cast<size_t>(terms.size()));
      if constexpr (std::is_same_v<T, float>) {
        kernel.run_float(runs, values.data(), row.data());
      } else {
        kernel.run_double(runs, values.data(), row.data());
      }
      for (int64_t c = 0; c < terms.size(); ++c) {
        const size_t at = static_cast<size_t>(i * terms.size() + c);
        ASSERT_TRUE(same_bits_or_nan(row[c], expected[at]))
            << label << ", " << kernel.name << ": row " << i << " term " << c << ": " << row[c]
            << " against " << expected[at];
        ASSERT_TRUE(same_bits_or_nan(evaluated[at], expected[at]))
            << label << ", evaluate_runs: row " << i << " term " << c;
      }
    }
  }
}

template <typename T>
class PolynomialRunsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PolynomialRunsTest, Precisions);

TYPED_TEST(PolynomialRunsTest, EveryEnumerationGivesItsProductsOnEveryKernel) {
  for (const int64_t cols : {1, 2, 3, 7, 17, 40}) {
    for (int64_t min_degree = 0; min_degree <= 3; ++min_degree) {
      for (int64_t max_degree = 0; max_degree <= (cols > 17 ? 2 : 4); ++max_degree) {
        for (const bool interaction_only : {false, true}) {
          for (const bool include_bias : {false, true}) {
            const Enumeration e{cols, min_degree, max_degree, interaction_only, include_bias};
            TermList terms;
            enumerate_terms(e, terms);
            expect_every_kernel_gives_the_definition<TypeParam>(
                terms, cols,
                std::to_string(cols) + " columns, degrees " + std::to_string(min_degree) + " to " +
                    std::to_string(max_degree) + (interaction_only ? ", interactions" : "") +
                    (include_bias ? ", bias" : ""));
          }
        }
      }
    }
  }
}

// Listed exponents: random tables (rows in any order, runs that rise, fall or break off), read
// over an X as wide as the table, narrower (columns past it leave their factors out) and wider.
TYPED_TEST(PolynomialRunsTest, ListedExponentsInAnyOrderGiveTheirProductsOnEveryKernel) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 40; ++trial) {
    const int rows = 1 + static_cast<int>(rng() % 60);
    const int cols = 1 + static_cast<int>(rng() % 12);
    std::vector<float> exponents(static_cast<size_t>(rows) * cols, 0.0f);
    const int pattern = trial % 4;
    for (int c = 0; c < rows; ++c) {
      for (int j = 0; j < cols; ++j) {
        const size_t at = static_cast<size_t>(c) * cols + j;
        if (pattern == 0) {
          exponents[at] = static_cast<float>(rng() % 4);  // any exponents
        } else {
          // One factor fixed, the last one walking along the columns: up, down, or by threes.
          const int walk = pattern == 1   ? c % cols
                           : pattern == 2 ? cols - 1 - c % cols
                                          : 3 * c % cols;
          exponents[at] = (j == 0 ? 1.0f : 0.0f) + (j == walk ? 1.0f : 0.0f);
        }
      }
    }
    const Tensor table = Tensor::from_floats(rows, cols, exponents);
    for (const int width : {cols, std::max(cols - 2, 1), cols + 3}) {
      TermList terms;
      listed_terms(table, width, terms);
      expect_every_kernel_gives_the_definition<TypeParam>(
          terms, width,
          "trial " + std::to_string(trial) + ", " + std::to_string(rows) + " x " +
              std::to_string(cols) + " over " + std::to_string(width) + " columns");
    }
  }
}

// The generated cases above hold the wide kernel too where the CPU has it; this one says so.
TEST(PolynomialRuns, TheWideKernelIsHeldToItsTwinsWhereTheCpuHasIt) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this CPU has no AVX-512: the wide kernel never runs here";
  TermList terms;
  enumerate_terms(Enumeration{300, 1, 2, false, true}, terms);
  expect_every_kernel_gives_the_definition<float>(terms, 300, "degree 2 over 300 columns");
  expect_every_kernel_gives_the_definition<double>(terms, 300, "degree 2 over 300 columns");
}

// Work counts: degree 2 over F columns, enumerated or in scikit-learn's listed order, is a few
// runs a column (each term of a pair one multiplication of a stretch), whose gathered powers are
// shared; a row's buffer stays a few values a column.
TEST(PolynomialRuns, RealTermListsCompileToAFewRunsAColumn) {
  for (const int cols : {10, 300, 1000}) {
    TermList enumerated;
    enumerate_terms(Enumeration{cols, 1, 2, false, true}, enumerated);
    // Stored sparse: the bias, each column, then each pair i <= j.
    std::vector<float> values;
    std::vector<int> indices;
    std::vector<int> indptr = {0};
    const auto add = [&](std::vector<int> columns) {
      for (size_t k = 0; k < columns.size(); ++k) {
        if (k + 1 < columns.size() && columns[k] == columns[k + 1]) {
          indices.push_back(columns[k]);
          values.push_back(2.0f);
          break;
        }
        indices.push_back(columns[k]);
        values.push_back(1.0f);
      }
      indptr.push_back(static_cast<int>(indices.size()));
    };
    add({});
    for (int i = 0; i < cols; ++i) add({i});
    for (int i = 0; i < cols; ++i) {
      for (int j = i; j < cols; ++j) add({i, j});
    }
    const int terms_count = static_cast<int>(indptr.size()) - 1;
    TermList scikit_learn;
    listed_terms(Tensor::sparse_csr_f32(terms_count, static_cast<int>(cols), std::move(values),
                                        std::move(indices), std::move(indptr), 0.0f),
                 cols, scikit_learn);
    for (const TermList* terms : {&enumerated, &scikit_learn}) {
      const TermRuns runs = compile_runs(*terms);
      const std::string label = std::to_string(cols) + " columns, " +
                                (terms == &enumerated ? "enumerated" : "scikit-learn's order");
      EXPECT_EQ(runs.terms, 1 + cols + cols * (cols + 1) / 2) << label;
      EXPECT_LE(runs.runs.size(), static_cast<size_t>(3 * cols + 8)) << label;
      EXPECT_LE(runs.value_count(), static_cast<size_t>(4 * cols + 8)) << label;
    }
  }
}

}  // namespace
}  // namespace polynomial_runs_test
}  // namespace zyvo::rt::impl
