// The 256-bit leaf-vector add against its scalar reference, bit for bit, for every width around
// the vector lanes, cells wider than the leaves, and values that rounding treats apart.
#include "runtime/models/tree/leaf_vector_add.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/models/tree/tree_builders.h"

namespace zyvo::rt::impl {
namespace leaf_vector_add_test {
namespace {

template <typename T>
class LeafVectorAddTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LeafVectorAddTest, Precisions);

TYPED_TEST(LeafVectorAddTest, MatchesTheScalarReference) {
  using T = TypeParam;
  const unsigned seed = 88;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::vector<T> edges = testing::edge_values<T>();
  auto value = [&] {
    const double u = unit(rng);
    if (u > 0.8) return edges[static_cast<size_t>((u - 0.8) * 5 * edges.size()) % edges.size()];
    return static_cast<T>(unit(rng) * 1e3);
  };
  for (int width = 1; width <= 19; ++width) {
    const int n_vectors = 7;
    CompactForest<T> compact;
    for (int v = 0; v < n_vectors * width; ++v) compact.leaf_vectors.push_back(value());
    // One leaf record per vector, as the forest lays them out.
    for (int v = 0; v < n_vectors; ++v) compact.nodes.push_back({T(0), -1, v * width});
    for (int n : {0, 1, 5, 33}) {
      const int64_t cols = width + n % 3;
      std::vector<int32_t> leaves(static_cast<size_t>(n));
      for (int32_t& leaf : leaves) leaf = static_cast<int32_t>(rng() % n_vectors);
      std::vector<T> cells(static_cast<size_t>(n * cols));
      for (T& cell : cells) cell = value();
      std::vector<T> want = cells;
      add_leaf_vectors_scalar(compact, leaves.data(), n, width, want.data(), cols);
      add_leaf_vectors(compact, leaves.data(), n, width, cells.data(), cols);
      ASSERT_TRUE(cells.empty() ||
                  std::memcmp(cells.data(), want.data(), cells.size() * sizeof(T)) == 0)
          << "width " << width << " rows " << n << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace leaf_vector_add_test
}  // namespace zyvo::rt::impl
