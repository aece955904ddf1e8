// The AVX2 projection kernel against its scalar twin: the same bits for every output, with
// component counts and depths that are not multiples of 8, and NaN and infinities in the rows,
// the mean and the components; and the tensor the projection routine makes.
#include "runtime/ops/features/linear_project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zyvo::rt::impl {
namespace linear_project_test {
namespace {

// Copies the object representation, so +0 and -0 compare as different, which == on floats would
// hide.
uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Each call advances the caller's generator, so adding or reordering calls changes the data of
// later ones.
std::vector<float> random_values(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(rng);
  return v;
}

// Puts NaN, +inf, -inf and -0 at spread positions.
void sprinkle_extremes(std::vector<float>& v, size_t every) {
  const float extremes[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f};
  // With every = 11, indices 5, 16, 27 and 38 get the four values in turn and 49 starts again with
  // NaN. A vector of every / 2 elements or fewer stays as it was, and every must not be 0 or the
  // loop would not advance.
  for (size_t i = every / 2, s = 0; i < v.size(); i += every, ++s) v[i] = extremes[s % 4];
}

TEST(LinearProjectKernel, BitEqualToTheScalarTwin) {
  // x_stride is at least depth; {4, 9, 8, 10} leaves two unused floats after each row. Depth 0
  // makes each sum empty, yet 5 x 3 outputs must still be written.
  const struct {
    int rows, count, depth;
    int64_t x_stride;
  } shapes[] = {{1, 1, 1, 1},    {3, 7, 13, 13},    {4, 9, 8, 10}, {2, 33, 5, 5},
                {3, 40, 17, 20}, {2, 32, 256, 256}, {5, 3, 0, 2},  {2, 65, 31, 31}};
  std::mt19937 rng(20);
  for (const auto& s : shapes) {
    for (bool centred : {false, true}) {
      for (bool extremes : {false, true}) {
        std::vector<float> x = random_values(rng, static_cast<size_t>(s.rows * s.x_stride));
        std::vector<float> mean = random_values(rng, static_cast<size_t>(s.depth));
        const int64_t stride = s.depth + 3;  // components not packed back to back
        std::vector<float> c = random_values(rng, static_cast<size_t>(s.count * stride));
        if (extremes) {
          sprinkle_extremes(x, 11);
          sprinkle_extremes(mean, 7);
          sprinkle_extremes(c, 13);
        }
        // A null mean selects projection without centring.
        const float* m = centred ? mean.data() : nullptr;
        const size_t n = static_cast<size_t>(s.rows) * s.count;
        // The two fills differ, so an element that only one kernel writes, or neither, fails the
        // comparison.
        std::vector<float> fast(n, 42.0f), slow(n, -42.0f);
        project_rows(x.data(), s.x_stride, s.rows, m,
                     pack_components(c.data(), s.count, s.depth, stride), fast.data());
        // The twin reads the components unpacked, at their stride, so the loop below checks the
        // packing as well as the arithmetic.
        reference::project_rows(x.data(), s.x_stride, s.rows, m, c.data(), s.count, s.depth, stride,
                                slow.data());
        for (size_t e = 0; e < n; ++e) {
          // Which NaN comes out can depend on operand order, so here only being NaN has to agree;
          // infinities and signed zeros must match bit for bit.
          if (std::isnan(slow[e])) {
            EXPECT_TRUE(std::isnan(fast[e])) << s.count << "x" << s.depth << " element " << e;
          } else {
            EXPECT_EQ(bits_of(fast[e]), bits_of(slow[e]))
                << s.count << "x" << s.depth << " element " << e << ": " << fast[e] << " vs "
                << slow[e];
          }
        }
      }
    }
  }
}

// The order of the sum shows: 1e8 + 1 - 1e8 is 0 in single precision when added left to right.
TEST(LinearProjectKernel, AddsInIncreasingInnerIndex) {
  // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8. Adding the two outer terms first
  // would give 1 instead.
  const std::vector<float> x = {1e8f, 1.0f, -1e8f};
  // Nine components are one more than an eight-float AVX2 register holds, so the order is checked
  // past a full register too.
  std::vector<float> c(9 * 3, 1.0f);
  std::vector<float> out(9);
  project_rows(x.data(), 3, 1, nullptr, pack_components(c.data(), 9, 3, 3), out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(LinearProject, MakesARowsByComponentsTensor) {
  const std::vector<float> x = {3, 5, 1, 1};
  const std::vector<float> c = {1, 0, 0, 1, 1, 1};
  const float mean[] = {1, 2};
  // Less the mean, the rows are (2, 3) and (0, -1); against (1, 0), (0, 1) and (1, 1) they give 2,
  // 3, 5 and 0, -1, -1.
  const Tensor y = linear_project(x.data(), 2, 2, mean, c.data(), 3, 2, 2);
  EXPECT_EQ(y.dtype, DataType::FLOAT32);
  ASSERT_EQ(y.rows, 2);
  ASSERT_EQ(y.cols, 3);
  const double expected[] = {2, 3, 5, 0, -1, -1};
  for (int e = 0; e < 6; ++e) EXPECT_EQ(y.get(e / 3, e % 3), expected[e]) << e;
  // Offset 4 is the third component, (1, 1), so the uncentred first row gives 3 + 5 = 8, and a 1 x
  // 1 result takes the scalar layout.
  const Tensor one = linear_project(x.data(), 2, 1, nullptr, c.data() + 4, 1, 2, 2);
  EXPECT_EQ(one.layout, TensorLayout::SCALAR);
  EXPECT_EQ(one.get(0, 0), 8);
}

TEST(LinearProject, ComponentsPackedBlockByBlockGiveTheBitsOfTheWholePack) {
  std::mt19937 rng(11);
  struct Shape {
    int rows, count, depth;
    int64_t stride;
  };
  // The first shape has one component past a full pack, the last fills three packs exactly, and
  // the middle one has a stride wider than its depth.
  for (const Shape s : {Shape{1, kComponentsPerPack + 1, 9, 9}, Shape{5, 77, 13, 15},
                        Shape{3, 3 * kComponentsPerPack, 40, 40}}) {
    std::vector<float> x = random_values(rng, static_cast<size_t>(s.rows) * s.depth);
    std::vector<float> c = random_values(rng, static_cast<size_t>(s.count) * s.stride);
    const std::vector<float> mean = random_values(rng, static_cast<size_t>(s.depth));
    sprinkle_extremes(x, 17);
    sprinkle_extremes(c, 23);
    const Tensor y = linear_project(x.data(), s.depth, s.rows, mean.data(), c.data(), s.count,
                                    s.depth, s.stride);
    std::vector<float> whole(static_cast<size_t>(s.rows) * s.count);
    project_rows(x.data(), s.depth, s.rows, mean.data(),
                 pack_components(c.data(), s.count, s.depth, s.stride), whole.data());
    // Stops here on a wrong width, because the loop below indexes the raw data by the size of
    // whole.
    ASSERT_EQ(y.cols, s.count);
    for (size_t e = 0; e < whole.size(); ++e) {
      const float v = static_cast<const float*>(y.data())[e];
      // NaN gets no exemption here, unlike against the scalar twin: its bits must match as well.
      EXPECT_EQ(bits_of(v), bits_of(whole[e])) << s.count << " components, element " << e;
    }
  }
}

}  // namespace
}  // namespace linear_project_test
}  // namespace zyvo::rt::impl
