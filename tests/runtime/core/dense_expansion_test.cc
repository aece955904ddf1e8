// The bound on making a sparse tensor dense: the allowance from what its arrays carry, and the
// conversions that refuse to expand past a tensor's own limit (which copies keep).
#include "runtime/core/dense_expansion.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/core/tensor.h"

namespace dense_expansion_test {
namespace {

using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::impl::dense_cell_allowance;

// A rows x cols sparse tensor storing one cell, at (0, 0), with the given expansion limit.
Tensor one_cell(int rows, int cols, uint64_t limit) {
  std::vector<int> indptr(static_cast<size_t>(rows) + 1, 1);
  indptr[0] = 0;
  Tensor t = Tensor::sparse_csr_f32(rows, cols, {2.0f}, {0}, indptr, 0.5f);
  EXPECT_EQ(t.layout, TensorLayout::SPARSE_CSR);
  t.extras->csr->max_dense_cells = limit;
  return t;
}

TEST(DenseExpansionTest, AllowanceIsSixteenTimesTheCarriedArraysPlusABase) {
  EXPECT_EQ(dense_cell_allowance(0, 0), 16u + 1048576u);
  EXPECT_EQ(dense_cell_allowance(1, 5000), 16u * 5002 + 1048576u);
  EXPECT_EQ(dense_cell_allowance(2000000000, 2000000000), 2147483647u);
}

TEST(DenseExpansionTest, ConversionsStopAtTheTensorsLimit) {
  const Tensor within = one_cell(3, 4, 12);
  const Tensor dense = within.to_float32();
  EXPECT_EQ(dense.get(0, 0), 2.0);
  EXPECT_EQ(dense.get(2, 3), 0.5);
  EXPECT_NO_THROW(zyvo::rt::impl::check_dense_expansion(within));

  const Tensor beyond = one_cell(3, 4, 11);
  const Tensor copy = beyond;  // the limit travels with the arrays
  for (const Tensor* t : {&beyond, &copy}) {
    try {
      (void)t->to_float64();
      ADD_FAILURE() << "a 3 x 4 tensor limited to 11 cells was expanded";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "zyvo: sparse tensor 3 x 4 stores 1 cells: its dense form of 12 cells exceeds "
                "the allowance of 11");
    }
    EXPECT_THROW((void)t->to_float32(), std::length_error);
    EXPECT_THROW((void)Tensor::to_sparse(*t, 0.0f), std::length_error);
  }

  // Sparse tensors made at run time carry no limit; dense ones have nothing to expand.
  EXPECT_NO_THROW((void)Tensor::to_sparse(Tensor(300, 300, 0.0f), 0.0f).to_float32());
  EXPECT_NO_THROW(zyvo::rt::impl::check_dense_expansion(Tensor(3, 4, 1.0f)));
}

}  // namespace
}  // namespace dense_expansion_test
