// The tiled squared distances and dot products of each kernel (the one the CPU gets, the AVX2
// one, and the AVX-512 one where the CPU has it) against their scalar twin, and the twin against
// squared_distance / dot_product themselves: row counts around the tiles' two and four rows,
// vector counts around their four, eight and sixteen vectors, widths around one and four vector
// steps, edge values (NaN, infinities, signed zeros, denormals) in the rows and the vectors, and a
// set larger than one cache block.
#include "runtime/models/common/tiled_sums.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/core/cpu_features.h"
#include "runtime/models/common/vector_sums.h"
#include "support/kernel_twins.h"

namespace tiled_sums_test {
namespace {

namespace impl = zyvo::rt::impl;
using zyvo::rt::testing::same_bits_or_nan;
using zyvo::rt::testing::values_with_edges;

template <typename T>
class TiledSumsTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TiledSumsTest, Types);

enum class Kernel { kChosen, kAvx2, kAvx512 };

template <typename T>
void run_kernel(Kernel kernel, bool square, const T* X, int rows, const T* V, int count, int width,
                const T* tails, T* out, size_t ldo) {
  switch (kernel) {
    case Kernel::kChosen:
      if (square) {
        impl::tiled_squared_distances(X, rows, V, count, width, tails, out, ldo);
      } else {
        impl::tiled_dot_products(X, rows, V, count, width, tails, out, ldo);
      }
      return;
    case Kernel::kAvx2:
      (square ? impl::avx2::tiled_sums<T, true>
              : impl::avx2::tiled_sums<T, false>)(X, rows, V, count, width, tails, out, ldo);
      return;
    case Kernel::kAvx512:
      (square ? impl::avx512::tiled_sums<T, true>
              : impl::avx512::tiled_sums<T, false>)(X, rows, V, count, width, tails, out, ldo);
      return;
  }
}

// Runs a kernel and the twin over rows x count pairs of `width` values (every `every`-th value an
// edge value) and checks kernel == twin == the per-pair vector sum, cell by cell.
template <typename T>
void expect_twins_agree(Kernel kernel, int rows, int count, int width, size_t every,
                        std::mt19937& rng) {
  const std::vector<T> X =
      values_with_edges<T>(static_cast<size_t>(rows) * width, rng, -3.0, 3.0, every);
  const std::vector<T> V =
      values_with_edges<T>(static_cast<size_t>(count) * width, rng, -3.0, 3.0, every + 3);
  const std::vector<T> tails = impl::tile_tails(V.data(), count, width);
  const size_t ldo = static_cast<size_t>(count) + 3;  // a wider output row: nothing past count
  for (const bool square : {true, false}) {
    std::vector<T> fast(rows * ldo, T(-7)), twin(rows * ldo, T(-7));
    run_kernel(kernel, square, X.data(), rows, V.data(), count, width, tails.data(), fast.data(),
               ldo);
    if (square) {
      impl::reference::tiled_squared_distances(X.data(), rows, V.data(), count, width, twin.data(),
                                               ldo);
    } else {
      impl::reference::tiled_dot_products(X.data(), rows, V.data(), count, width, twin.data(), ldo);
    }
    for (int r = 0; r < rows; ++r) {
      const T* x = X.data() + static_cast<size_t>(r) * width;
      for (size_t k = 0; k < ldo; ++k) {
        const std::string where = "kernel " + std::to_string(static_cast<int>(kernel)) + " " +
                                  std::string(square ? "squared" : "dot") + " rows " +
                                  std::to_string(rows) + " count " + std::to_string(count) +
                                  " width " + std::to_string(width) + " at (" + std::to_string(r) +
                                  ", " + std::to_string(k) + ")";
        const T got = fast[r * ldo + k];
        ASSERT_TRUE(same_bits_or_nan(got, twin[r * ldo + k]))
            << where << ": " << got << " vs " << twin[r * ldo + k];
        if (k >= static_cast<size_t>(count)) {
          ASSERT_EQ(got, T(-7)) << where;
          continue;
        }
        const T* v = V.data() + k * width;
        const T direct =
            square ? impl::squared_distance(x, v, width) : impl::dot_product(x, v, width);
        ASSERT_TRUE(same_bits_or_nan(got, direct)) << where << ": " << got << " vs " << direct;
      }
    }
  }
}

template <typename T>
void expect_every_shape_agrees(Kernel kernel) {
  constexpr int w = impl::kTileLanes<T>;
  std::mt19937 rng(27);
  for (const int rows : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    for (const int count : {0, 1, 3, 4, 5, 7, 8, 9, 16, 17, 23}) {
      for (const int width : {0, 1, w - 1, w, w + 1, 4 * w - 1, 4 * w, 4 * w + 1, 6 * w + 3, 50}) {
        expect_twins_agree<T>(kernel, rows, count, width, 0, rng);
      }
    }
  }
}

template <typename T>
void expect_edge_values_agree(Kernel kernel) {
  constexpr int w = impl::kTileLanes<T>;
  std::mt19937 rng(28);
  // Sparse edge values keep most sums finite; dense ones fill them with NaN and infinities.
  for (const size_t every : {size_t{5}, size_t{23}}) {
    for (const int width : {3, w, 4 * w + 5, 50}) {
      expect_twins_agree<T>(kernel, 7, 11, width, every, rng);
    }
  }
}

template <typename T>
void expect_large_set_agrees(Kernel kernel) {
  std::mt19937 rng(29);
  // One feature: a 128 KiB block holds 32,768 float (16,384 double) vectors; three: 10,920 float
  // (5,456 double), not a whole number of the wide kernel's sixteen-vector row tiles.
  expect_twins_agree<T>(kernel, 5, 33000, 1, 0, rng);
  expect_twins_agree<T>(kernel, 3, 11000, 3, 0, rng);
}

TYPED_TEST(TiledSumsTest, EveryTileShapeAndTailEqualsTheTwin) {
  for (const Kernel kernel : {Kernel::kChosen, Kernel::kAvx2}) {
    expect_every_shape_agrees<TypeParam>(kernel);
  }
}

TYPED_TEST(TiledSumsTest, EdgeValuesGiveTheTwinsBits) {
  for (const Kernel kernel : {Kernel::kChosen, Kernel::kAvx2}) {
    expect_edge_values_agree<TypeParam>(kernel);
  }
}

TYPED_TEST(TiledSumsTest, ASetLargerThanOneCacheBlockEqualsTheTwin) {
  for (const Kernel kernel : {Kernel::kChosen, Kernel::kAvx2}) {
    expect_large_set_agrees<TypeParam>(kernel);
  }
}

TYPED_TEST(TiledSumsTest, TheWideKernelGivesTheTwinsBits) {
  if (!zyvo::rt::cpu_has_avx512()) GTEST_SKIP() << "this CPU has no AVX-512 F and VL";
  expect_every_shape_agrees<TypeParam>(Kernel::kAvx512);
  expect_edge_values_agree<TypeParam>(Kernel::kAvx512);
  expect_large_set_agrees<TypeParam>(Kernel::kAvx512);
}

}  // namespace
}  // namespace tiled_sums_test
