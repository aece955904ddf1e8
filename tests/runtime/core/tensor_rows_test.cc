/*
 * Pins down how rows are cut out of tensors and joined again: copied slices, views that share the
 * source's memory, and stacks of numeric, text and sparse pieces. Table-driven tests run named
 * cases through one row function and compare shape, layout and elements, while refusals are
 * checked by exception type, by exact message or both. Elements are listed in row order, so row r
 * of a tensor with c columns starts at element r * c. A source must outlive its views, because a
 * view holds just a pointer into it.
 */
#include "runtime/core/tensor_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tensor_builders.h"
#include "support/tensor_invariants.h"

namespace tensor_rows_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::slice_rows;
using zyvo::rt::stack_padded_rows;
using zyvo::rt::stack_rows;
using zyvo::rt::stack_sparse_rows;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::view_rows;
using zyvo::rt::testing::elements_of;
using zyvo::rt::testing::raw_tensor;
using zyvo::rt::testing::string_tensor;
using zyvo::rt::testing::tensor_fault;

// The row range is half-open: start is the first row copied and end the first one left out. With
// two columns, rows [1, 2) take elements 2 and 3, which hold 3 and 4.
TEST(SliceRowsTest, CopiesTheRangeInEveryType) {
  const Tensor f32 = Tensor::from_floats(3, 2, {1, 2, 3, 4, 5, 6});
  const Tensor f64 = Tensor::from_doubles(3, 2, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  const Tensor i64 = raw_tensor<int64_t>(DataType::INT64, 3, 2, {-1, 2, -3, 4, INT64_MIN, 6});
  const Tensor one_column = Tensor::from_floats(3, 1, {7, 8, 9});
  struct Case {
    const char* name;
    const Tensor* source;
    int start, end;
    // The layout depends on the result's size, not the source's: a single numeric element moves
    // into the inline slot, while an empty range stays dense with zero rows.
    TensorLayout layout;
    std::vector<double> elements;
  };
  const std::vector<Case> cases = {
      {"middle row", &f32, 1, 2, TensorLayout::DENSE, {3, 4}},
      {"last two rows", &f32, 1, 3, TensorLayout::DENSE, {3, 4, 5, 6}},
      {"whole", &f32, 0, 3, TensorLayout::DENSE, {1, 2, 3, 4, 5, 6}},
      {"empty range", &f32, 2, 2, TensorLayout::DENSE, {}},
      {"doubles keep their precision", &f64, 2, 3, TensorLayout::DENSE, {0.5, 0.6}},
      {"integers", &i64, 2, 3, TensorLayout::DENSE, {static_cast<double>(INT64_MIN), 6}},
      {"one element goes inline", &one_column, 1, 2, TensorLayout::SCALAR, {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor cut = slice_rows(*c.source, c.start, c.end);
    EXPECT_EQ(cut.dtype, c.source->dtype);
    EXPECT_EQ(cut.rows, c.end - c.start);
    EXPECT_EQ(cut.cols, c.source->cols);
    EXPECT_EQ(cut.layout, c.layout);
    EXPECT_EQ(elements_of(cut), c.elements);
    EXPECT_EQ(tensor_fault(cut), "");
  }
}

TEST(SliceRowsTest, CutsText) {
  const Tensor text = Tensor::from_strings(3, 2, {"a", "b", "c", "d", "e", "f"});
  const Tensor cut = slice_rows(text, 1, 3);
  EXPECT_EQ(cut.dtype, DataType::STRING);
  EXPECT_EQ(cut.rows, 2);
  EXPECT_EQ(cut.str_data(), (std::vector<std::string>{"c", "d", "e", "f"}));
  EXPECT_EQ(tensor_fault(cut), "");
  // One string stays text, never inline.
  EXPECT_EQ(slice_rows(Tensor::from_strings(2, 1, {"x", "y"}), 0, 1).layout, TensorLayout::DENSE);
}

TEST(SliceRowsTest, RefusesRangesAndSourcesItCannotCut) {
  const Tensor dense = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  // Tensor::from_strings refuses a string count that differs from rows times columns, so the short
  // tensor has to come from a test helper.
  const Tensor short_text = string_tensor(2, 2, {"a", "b", "c"});
  // One stored value in eight cells is at most half full, so the factory keeps this sparse; a
  // fuller matrix would turn dense and would not reach the refusal.
  const Tensor sparse = Tensor::sparse_csr_f32(2, 4, {1}, {0}, {0, 1, 1}, 0.0f);
  struct Case {
    const char* name;
    const Tensor* source;
    int start, end;
    std::string message;
  };
  // The text case asks for a range inside the two rows, so the bounds check passes. It fails on
  // the strings: rows up to 2 need 2 * 2 = 4 of them and 3 are held.
  const std::vector<Case> cases = {
      {"negative start", &dense, -1, 1, "zyvo: rows [-1, 1) are outside a tensor of 2 rows"},
      {"end before start", &dense, 2, 1, "zyvo: rows [2, 1) are outside a tensor of 2 rows"},
      {"past the last row", &dense, 1, 3, "zyvo: rows [1, 3) are outside a tensor of 2 rows"},
      {"text without the strings", &short_text, 1, 2,
       "zyvo: a text tensor of 3 strings has no rows up to 2"},
      {"sparse", &sparse, 0, 1, "zyvo: rows cannot be cut from a sparse tensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)slice_rows(*c.source, c.start, c.end);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A text source may still be cut up to the strings it holds.
  EXPECT_EQ(slice_rows(short_text, 0, 1).str_data(), (std::vector<std::string>{"a", "b"}));
}

TEST(ViewRowsTest, PointsIntoTheSourceWithoutCopying) {
  const Tensor f32 = Tensor::from_floats(3, 2, {1, 2, 3, 4, 5, 6});
  const Tensor i64 = raw_tensor<int64_t>(DataType::INT64, 3, 1, {-1, 2, -3});
  Tensor viewed;  // a view of f32 is viewed again
  viewed.rows = 3;
  viewed.cols = 2;
  viewed.extras = std::make_unique<Tensor::Extras>();
  viewed.extras->external = f32.data();
  struct Case {
    const char* name;
    const Tensor* source;
    int start, end;
    // Distance from the source's first byte: start * cols * element size. Row 1 with two floats
    // per row gives 1 * 2 * 4 = 8, row 2 with one int64 per row gives 2 * 1 * 8 = 16.
    size_t offset_bytes;
    std::vector<double> elements;
  };
  const std::vector<Case> cases = {
      {"last two rows", &f32, 1, 3, 8, {3, 4, 5, 6}},
      {"one row of one element stays a view", &i64, 2, 3, 16, {-3}},
      {"a view's rows", &viewed, 2, 3, 16, {5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor view = view_rows(*c.source, c.start, c.end);
    EXPECT_EQ(view.dtype, c.source->dtype);
    // A view is dense even at 1 x 1, unlike a slice, since an inline element would be a copy and
    // no longer point into the source.
    EXPECT_EQ(view.layout, TensorLayout::DENSE);
    EXPECT_EQ(view.cols, c.source->cols);
    ASSERT_NE(view.extras, nullptr);
    // For the source that is itself a view, data() gives its external pointer, so the new view
    // points straight into the buffer of f32 and does not depend on the tensor in between.
    EXPECT_EQ(view.extras->external,
              static_cast<const unsigned char*>(c.source->data()) + c.offset_bytes);
    EXPECT_EQ(elements_of(view), c.elements);
    EXPECT_EQ(tensor_fault(view), "");
  }
  const Tensor empty = view_rows(f32, 3, 3);
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.extras, nullptr);

  // The store holds four floats, but three rows of two need six. The view is refused though row 0
  // alone would fit: the whole source has to be backed by its store.
  Tensor short_store = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  short_store.rows = 3;
  const Tensor text = Tensor::from_strings(1, 2, {"a", "b"});
  const Tensor scalar = Tensor::from_floats(1, 1, {1});
  const Tensor sparse = Tensor::sparse_csr_f32(2, 4, {1}, {0}, {0, 1, 1}, 0.0f);
  for (const Tensor* refused : std::vector<const Tensor*>{&short_store, &text, &scalar, &sparse}) {
    EXPECT_THROW((void)view_rows(*refused, 0, 1), std::invalid_argument);
  }
  EXPECT_THROW((void)view_rows(f32, 2, 4), std::out_of_range);
}

TEST(StackRowsTest, StacksNumbersInOrder) {
  const Tensor a = Tensor::from_doubles(2, 2, {1, 2, 3, 4});
  const Tensor b = Tensor::from_doubles(1, 2, {5, 6});
  const Tensor none = Tensor::dense(DataType::FLOAT64, 0, 2);
  const Tensor stacked = stack_rows({&a, &none, &b, &a});
  EXPECT_EQ(stacked.dtype, DataType::FLOAT64);
  EXPECT_EQ(stacked.rows, 5);
  EXPECT_EQ(stacked.cols, 2);
  EXPECT_EQ(elements_of(stacked), (std::vector<double>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
  EXPECT_EQ(tensor_fault(stacked), "");

  // Inline pieces stack like dense ones; a 1 x 1 result is inline itself.
  const Tensor x = Tensor::from_floats(1, 1, {7});
  const Tensor y = Tensor::from_floats(1, 1, {8});
  EXPECT_EQ(elements_of(stack_rows({&x, &y})), (std::vector<double>{7, 8}));
  EXPECT_EQ(stack_rows({&x}).layout, TensorLayout::SCALAR);
  // The layout follows the total, not the number of pieces: 0 + 1 rows of one column is a single
  // element, which goes inline.
  const Tensor empty = Tensor::dense(DataType::FLOAT32, 0, 1);
  EXPECT_EQ(stack_rows({&empty, &x}).layout, TensorLayout::SCALAR);
}

// A slice and a stack undo each other.
TEST(StackRowsTest, StackOfSlicesIsTheSource) {
  const Tensor source = raw_tensor<int32_t>(DataType::INT32, 5, 3,
                                            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const Tensor head = slice_rows(source, 0, 2);
  const Tensor middle = slice_rows(source, 2, 2);
  const Tensor tail = slice_rows(source, 2, 5);
  const Tensor joined = stack_rows({&head, &middle, &tail});
  EXPECT_EQ(joined.dtype, DataType::INT32);
  EXPECT_EQ(joined.rows, 5);
  EXPECT_EQ(elements_of(joined), elements_of(source));
}

TEST(StackRowsTest, StacksTextAndFillsMissingStrings) {
  const Tensor a = Tensor::from_strings(1, 2, {"a", "b"});
  // One string short of its four, while long_piece has one more than the two its shape allows.
  // Stacking goes by shape: each piece fills exactly rows * cols places, so a gap becomes an empty
  // string and the surplus is dropped.
  const Tensor short_piece = string_tensor(2, 2, {"c", "d", "e"});
  const Tensor long_piece = string_tensor(1, 2, {"f", "g", "unused"});
  const Tensor stacked = stack_rows({&a, &short_piece, &long_piece});
  EXPECT_EQ(stacked.dtype, DataType::STRING);
  EXPECT_EQ(stacked.rows, 4);
  // The short piece's missing string stays in its own row, not taken from the next piece.
  EXPECT_EQ(stacked.str_data(), (std::vector<std::string>{"a", "b", "c", "d", "e", "", "f", "g"}));
  EXPECT_EQ(tensor_fault(stacked), "");
}

TEST(StackRowsTest, RefusesPiecesThatDoNotLineUp) {
  const Tensor two = Tensor::from_floats(1, 2, {1, 2});
  const Tensor three = Tensor::from_floats(1, 3, {1, 2, 3});
  const Tensor doubles = Tensor::from_doubles(1, 2, {1, 2});
  const Tensor text = Tensor::from_strings(1, 2, {"a", "b"});
  // Nothing stored in two cells keeps this sparse. Type and column count match those of two, so
  // the layout is the one reason for refusal.
  const Tensor sparse = Tensor::sparse_csr_f32(1, 2, {}, {}, {0, 0}, 0.0f);
  const std::string mismatch =
      "zyvo: stacked tensors need one column count, one data type and dense layouts";
  struct Case {
    const char* name;
    std::vector<const Tensor*> pieces;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "zyvo: no tensors to stack"}, {"columns", {&two, &three}, mismatch},
      {"precision", {&two, &doubles}, mismatch},    {"text and numbers", {&text, &two}, mismatch},
      {"sparse", {&two, &sparse}, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)stack_rows(c.pieces);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Text pieces of other widths: the widest sets the columns, every row keeps its strings at its
// start and empty strings after them.
TEST(StackPaddedRowsTest, PadsEveryRowToTheWidestPiece) {
  const Tensor narrow = Tensor::from_strings(2, 1, {"a", "b"});
  const Tensor wide = Tensor::from_strings(1, 3, {"c", "d", "e"});
  // One row with no columns: it has no strings, but still becomes a row of three empty ones in the
  // result.
  const Tensor none = Tensor::from_strings(1, 0, {});
  const Tensor stacked = stack_padded_rows({&narrow, &wide, &none});
  EXPECT_EQ(stacked.rows, 4);
  EXPECT_EQ(stacked.cols, 3);
  EXPECT_EQ(stacked.str_data(),
            (std::vector<std::string>{"a", "", "", "b", "", "", "c", "d", "e", "", "", ""}));
  EXPECT_EQ(tensor_fault(stacked), "");
  const Tensor numbers = Tensor::from_floats(1, 2, {1, 2});
  EXPECT_THROW(stack_padded_rows({&narrow, &numbers}), std::invalid_argument);
  EXPECT_THROW(stack_padded_rows({}), std::invalid_argument);
}

// Sparse pieces stay sparse: their cells in order, the row pointers carried on.
TEST(StackSparseRowsTest, KeepsTheStoredCellsOnly) {
  const Tensor top = Tensor::sparse_csr_f32(2, 4, {1.5f}, {2}, {0, 0, 1}, 0.0f);
  const Tensor bottom = Tensor::sparse_csr_f32(3, 4, {2.5f, -1.0f}, {0, 3}, {0, 1, 1, 2}, 0.0f);
  // The second row-pointer list is shifted by the one value already stored, and its leading 0 is
  // dropped as it repeats the end of the first: {0, 0, 1} followed by {1, 1, 2} + 1 gives {0, 0,
  // 1, 2, 2, 3}.
  const Tensor stacked = stack_sparse_rows({&top, &bottom});
  ASSERT_EQ(stacked.layout, TensorLayout::SPARSE_CSR);
  EXPECT_EQ(stacked.rows, 5);
  EXPECT_EQ(stacked.cols, 4);
  const Tensor::Csr& csr = *stacked.extras->csr;
  EXPECT_EQ(csr.indices, (std::vector<int32_t>{2, 0, 3}));
  EXPECT_EQ(csr.indptr, (std::vector<int32_t>{0, 0, 1, 2, 2, 3}));
  EXPECT_EQ(stacked.get(1, 2), 1.5);
  EXPECT_EQ(stacked.get(2, 0), 2.5);
  EXPECT_EQ(stacked.get(4, 3), -1.0);
  // Row 3 is the empty middle row of bottom, so this cell reads the default.
  EXPECT_EQ(stacked.get(3, 1), 0.0);
  EXPECT_EQ(tensor_fault(stacked), "");

  // The combined tensor has room for one default value, so pieces whose unstored cells mean
  // different numbers cannot share it.
  const Tensor other_default = Tensor::sparse_csr_f32(1, 4, {}, {}, {0, 0}, 7.0f);
  const Tensor narrower = Tensor::sparse_csr_f32(1, 3, {}, {}, {0, 0}, 0.0f);
  const Tensor dense = Tensor::from_floats(1, 4, {1, 2, 3, 4});
  for (const Tensor* odd : {&other_default, &narrower, &dense}) {
    EXPECT_THROW(stack_sparse_rows({&top, odd}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace tensor_rows_test
