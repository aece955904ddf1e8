// The tiled squared distances and dot products against their scalar twin, and the twin against
// squared_distance / dot_product themselves: row counts around the tile's two rows, vector counts
// around its four and eight vectors, widths around one and four vector steps, edge values (NaN,
// infinities, signed zeros, denormals) in the rows and the vectors, and a set larger than one
// cache block.
#include "runtime/models/common/tiled_sums.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Runs both kernels over rows x count pairs of `width` values (every `every`-th value an edge
// value) and checks kernel == twin == the per-pair vector sum, cell by cell.
template <typename T>
void expect_twins_agree(int rows, int count, int width, size_t every, std::mt19937& rng) {
  const std::vector<T> X =
      values_with_edges<T>(static_cast<size_t>(rows) * width, rng, -3.0, 3.0, every);
  const std::vector<T> V =
      values_with_edges<T>(static_cast<size_t>(count) * width, rng, -3.0, 3.0, every + 3);
  const std::vector<T> tails = impl::tile_tails(V.data(), count, width);
  const size_t ldo = static_cast<size_t>(count) + 3;  // a wider output row: nothing past count
  for (const bool square : {true, false}) {
    std::vector<T> fast(rows * ldo, T(-7)), twin(rows * ldo, T(-7));
    if (square) {
      impl::tiled_squared_distances(X.data(), rows, V.data(), count, width, tails.data(),
                                    fast.data(), ldo);
      impl::reference::tiled_squared_distances(X.data(), rows, V.data(), count, width, twin.data(),
                                               ldo);
    } else {
      impl::tiled_dot_products(X.data(), rows, V.data(), count, width, tails.data(), fast.data(),
                               ldo);
      impl::reference::tiled_dot_products(X.data(), rows, V.data(), count, width, twin.data(), ldo);
    }
    for (int r = 0; r < rows; ++r) {
      const T* x = X.data() + static_cast<size_t>(r) * width;
      for (size_t k = 0; k < ldo; ++k) {
        const std::string where = std::string(square ? "squared" : "dot") + " rows " +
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

TYPED_TEST(TiledSumsTest, EveryTileShapeAndTailEqualsTheTwin) {
  using T = TypeParam;
  constexpr int w = impl::kTileLanes<T>;
  std::mt19937 rng(27);
  for (const int rows : {0, 1, 2, 3, 5}) {
    for (const int count : {0, 1, 3, 4, 5, 7, 8, 9, 17}) {
      for (const int width : {0, 1, w - 1, w, w + 1, 4 * w - 1, 4 * w, 4 * w + 1, 6 * w + 3, 50}) {
        expect_twins_agree<T>(rows, count, width, 0, rng);
      }
    }
  }
}

TYPED_TEST(TiledSumsTest, EdgeValuesGiveTheTwinsBits) {
  using T = TypeParam;
  constexpr int w = impl::kTileLanes<T>;
  std::mt19937 rng(28);
  // Sparse edge values keep most sums finite; dense ones fill them with NaN and infinities.
  for (const size_t every : {size_t{5}, size_t{23}}) {
    for (const int width : {3, w, 4 * w + 5, 50}) expect_twins_agree<T>(5, 11, width, every, rng);
  }
}

TYPED_TEST(TiledSumsTest, ASetLargerThanOneCacheBlockEqualsTheTwin) {
  std::mt19937 rng(29);
  // One feature: a 128 KiB block holds 32,768 float (16,384 double) vectors.
  expect_twins_agree<TypeParam>(3, 33000, 1, 0, rng);
}

}  // namespace
}  // namespace tiled_sums_test
