/*
 * Reads named inputs as one matrix, either directly from a tensor's memory or in converted blocks
 * of rows. The first test needs a single input of the requested type and follows the shared
 * pointer through both SlotMatrix and gather_slots. The second collects the blocks and checks
 * that, joined in order, they equal the fully gathered matrix. The last gives a tensor a shape
 * larger than its store and expects a refusal only when the absent row is requested.
 */
#include "runtime/models/common/slot_matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/models/common/node_io.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace slot_matrix_test {
namespace {

using ::zyvo::rt::testing::elements_of;
using ::zyvo::rt::testing::raw_tensor;
using ::zyvo::rt::testing::typed_tensor;

// Each value is rounded to float before being kept as a double, so storing it in a float tensor
// and widening it again loses nothing. The fixed seed makes runs repeatable.
std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-4, 4);
  std::vector<double> out(n);
  for (double& v : out) v = static_cast<float>(value(rng));
  return out;
}

// The rows the blocks hand over, joined in order, with the blocks' first rows and sizes.
template <typename T>
std::vector<double> rows_by_block(const SlotMatrix& matrix, std::vector<int>& firsts,
                                  std::vector<int>& counts) {
  std::vector<double> joined;
  for_each_row_block<T>(matrix, [&](const T* X, int first, int count) {
    firsts.push_back(first);
    counts.push_back(count);
    // Each block is contiguous: `count` rows of cols() values without gaps between them.
    joined.insert(joined.end(), X, X + static_cast<size_t>(count) * matrix.cols());
  });
  return joined;
}

TEST(SlotMatrixTest, OneInputOfTheElementTypeIsReadInPlace) {
  const int rows = 3000, cols = 40;
  ValueStore store;
  // Five rows more than the matrix asks for: a surplus at the end must not prevent reading in
  // place.
  store.values["x"] = typed_tensor<float>(rows + 5, cols, random_values((rows + 5) * cols, 1));
  // Differs from "x" in type and row count, but without columns it contributes nothing and must
  // not force a conversion.
  store.values["empty"] = Tensor::dense(DataType::FLOAT64, 2, 0);
  // A reference and not a copy, since the address of the stored elements is what the test
  // compares.
  const Tensor& x = store.get("x");

  const SlotMatrix matrix(store, {"empty", "x"}, rows, DataType::FLOAT32);
  EXPECT_EQ(matrix.in_place(), x.data());
  std::vector<int> firsts, counts;
  rows_by_block<float>(matrix, firsts, counts);
  // Memory read in place needs no conversion buffer, so all rows arrive as one block.
  EXPECT_EQ(firsts, std::vector<int>{0});
  EXPECT_EQ(counts, std::vector<int>{rows});

  // gather_slots hands out the same memory as a view, and its first rows only.
  const Tensor view = gather_slots(store, {"empty", "x"}, rows, DataType::FLOAT32);
  ASSERT_NE(view.extras, nullptr);
  EXPECT_EQ(view.extras->external, x.data());
  // The view owns no elements, so the store has to outlive it.
  EXPECT_EQ(view.store.data, nullptr);
  EXPECT_EQ(view.rows, rows);
  EXPECT_EQ(view.cols, cols);
  EXPECT_EQ(view.get(rows - 1, cols - 1), x.get(rows - 1, cols - 1));
}

TEST(SlotMatrixTest, ConvertedBlocksCoverEveryRowOnce) {
  // Wide enough rows that the double matrix takes several blocks, the last one shorter.
  const int rows = 2500, cols = 70;
  const std::vector<double> a = random_values(static_cast<size_t>(rows) * cols, 2);
  const std::vector<double> b = random_values(rows, 3);
  ValueStore store;
  store.values["a"] = typed_tensor<float>(rows, cols, a);
  std::vector<int64_t> ints;
  // Truncates to whole numbers between -4000 and 4000, which double represents exactly.
  for (double v : b) ints.push_back(static_cast<int64_t>(v * 1000));
  store.values["i"] = raw_tensor<int64_t>(DataType::INT64, rows, 1, ints);

  struct Case {
    std::vector<std::string> names;
    int cols;
  };
  // The first case needs only widening; the second also joins an integer column on both sides of
  // "a", giving 72 columns.
  for (const Case& c : {Case{{"a"}, cols}, Case{{"i", "a", "i"}, cols + 2}}) {
    SCOPED_TRACE(c.names.size());
    const SlotMatrix matrix(store, c.names, rows, DataType::FLOAT64);
    EXPECT_EQ(matrix.in_place(), nullptr);
    ASSERT_EQ(matrix.cols(), c.cols);
    std::vector<int> firsts, counts;
    const std::vector<double> joined = rows_by_block<double>(matrix, firsts, counts);
    const int block = row_block_size(rows, c.cols, sizeof(double));
    // Guards the test itself: with one block covering all rows, the checks on splitting would
    // prove nothing.
    ASSERT_LT(block, rows);
    // Rounds the division up. With a block of 1000 rows, for example, 2500 rows would need (2500 +
    // 999) / 1000 = 3 blocks, the last holding 500.
    ASSERT_EQ(firsts.size(), static_cast<size_t>((rows + block - 1) / block));
    for (size_t k = 0; k < firsts.size(); ++k) {
      EXPECT_EQ(firsts[k], static_cast<int>(k) * block);
      EXPECT_EQ(counts[k], k + 1 < firsts.size() ? block : rows - firsts[k]);
    }
    // The blocks hold what the whole gathered matrix holds.
    EXPECT_EQ(joined, elements_of(gather_slots(store, c.names, rows, DataType::FLOAT64)));
  }
}

TEST(SlotMatrixTest, AShortStoreIsRefused) {
  ValueStore store;
  Tensor short_store = typed_tensor<float>(2, 2, {1, 2, 3, 4});
  // Three rows of two columns call for six elements, while the store holds four.
  short_store.rows = 3;  // claims a row its store does not hold
  store.values["x"] = std::move(short_store);
  try {
    // The constructor must throw, before any row is read.
    const SlotMatrix matrix(store, {"x"}, 3, DataType::FLOAT32);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zyvo: input 'x' holds fewer elements than its shape");
  }
  // Two rows are there to be read.
  EXPECT_EQ(elements_of(gather_slots(store, {"x"}, 2, DataType::FLOAT64)),
            (std::vector<double>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace slot_matrix_test
}  // namespace zyvo::rt::impl
