/*
 * Checks how values in model protos become runtime scalars, float and double lists, and dense or
 * sparse tensors. Most tests walk a table of cases: each parses a text proto, converts it, and
 * compares the values or the exact error text. Size limits come from LoadLimits, which is never
 * passed to the conversions. A test builds one for a 1024-byte file, and the charges of later
 * calls add up against it, so the order of calls matters there. The last tests cover references to
 * named tensor entries and the size checks on a node's tables.
 */
#include "runtime/loader/tensor_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/scalar_values.h"
#include "runtime/loader/test_messages.h"

namespace tensor_values_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;
using zyvo::rt::impl::ScalarKind;

// Packs floats as raw bytes in the host's byte order and adds filler bytes, which lets a test end
// the data in the middle of an element.
std::string raw_floats(std::vector<float> values, size_t extra_bytes) {
  std::string bytes(values.size() * sizeof(float) + extra_bytes, '\x7f');
  std::memcpy(bytes.data(), values.data(), values.size() * sizeof(float));
  return bytes;
}

TEST(ScalarValTest, EachMemberKeepsItsKind) {
  struct Case {
    std::string text;
    ScalarKind kind;
    double as_number;
  };
  // The comparison is exact, so 0.1 as a double would fail if it passed through float on the way.
  // A scalar with nothing set reads as the double 0, not as an error.
  const Case cases[] = {
      {"bool_value: true", ScalarKind::BOOL, 1.0},
      {"int_value: -7", ScalarKind::INT64, -7.0},
      {"float_value: 0.5", ScalarKind::FLOAT, 0.5},
      {"double_value: 0.1", ScalarKind::DOUBLE, 0.1},
      {"", ScalarKind::DOUBLE, 0.0},  // nothing set
  };
  for (const Case& c : cases) {
    const auto value = zyvo::rt::impl::scalar_val(parse_text<zyvo::Scalar>(c.text));
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(zyvo::rt::impl::scalar_as_double(value), c.as_number) << c.text;
  }
}

// A string member that is set counts as a string whatever its length, so presence decides and not
// content. A string has no numeric reading here, and scalar_as_double answers NaN.
TEST(ScalarValTest, EmptyStringIsAStringNotTheUnsetCase) {
  const auto value = zyvo::rt::impl::scalar_val(parse_text<zyvo::Scalar>("string_value: ''"));
  EXPECT_EQ(value.kind, ScalarKind::STRING);
  EXPECT_EQ(value.s, "");
  EXPECT_TRUE(std::isnan(zyvo::rt::impl::scalar_as_double(value)));
}

TEST(ExtractFloatsTest, RawBytesDecodeByElementType) {
  struct Case {
    const char* label;
    int dtype;
    std::string raw;
    size_t expected_count;
  };
  // Only whole elements count: 7 bytes hold one 4-byte float with 3 left over, and 3 bytes hold
  // none. Element types that are not decoded give an empty list rather than an error.
  const Case cases[] = {
      {"7 bytes of FLOAT32", zyvo::FLOAT32, raw_floats({2.5f}, 3), 1},
      {"3 bytes of FLOAT32", zyvo::FLOAT32, std::string(3, '\x01'), 0},
      {"INT8 is not decoded", zyvo::INT8, std::string(8, '\x01'), 0},
      {"UINT32 is not decoded", zyvo::UINT32, std::string(8, '\x01'), 0},
      {"FLOAT16 is not decoded", zyvo::FLOAT16, std::string(8, '\x01'), 0},
      {"no type", zyvo::DATA_TYPE_UNSPECIFIED, std::string(8, '\x01'), 0},
  };
  for (const Case& c : cases) {
    zyvo::Tensor tensor;
    // For the last case the type message is left out altogether, instead of being set to the
    // unspecified value.
    if (c.dtype != zyvo::DATA_TYPE_UNSPECIFIED) {
      tensor.mutable_type()->set_dtype(static_cast<zyvo::DataType>(c.dtype));
    }
    tensor.set_raw_data(c.raw);
    // Starts with a stale value, so a count of 0 also shows that the output is cleared when
    // nothing can be decoded.
    std::vector<float> out{99.0f};
    zyvo::rt::impl::extract_floats(tensor, out);
    EXPECT_EQ(out.size(), c.expected_count) << c.label;
  }
}

TEST(ExtractFloatsTest, WideRawValuesAreConverted) {
  zyvo::Tensor doubles;
  doubles.mutable_type()->set_dtype(zyvo::FLOAT64);
  const double d[] = {0.1, -3.0};
  doubles.set_raw_data(std::string(reinterpret_cast<const char*>(d), sizeof d));
  std::vector<float> floats;
  zyvo::rt::impl::extract_floats(doubles, floats);
  // The doubles are narrowed for the float list, while extract_doubles below returns the same
  // bytes at full precision.
  EXPECT_THAT(floats, ElementsAre(0.1f, -3.0f));
  std::vector<double> exact;
  zyvo::rt::impl::extract_doubles(doubles, exact);
  EXPECT_THAT(exact, ElementsAre(0.1, -3.0));

  zyvo::Tensor ints;
  ints.mutable_type()->set_dtype(zyvo::INT64);
  const int64_t big[] = {16777217};  // not a float: rounds to the nearest one
  ints.set_raw_data(std::string(reinterpret_cast<const char*>(big), sizeof big));
  zyvo::rt::impl::extract_floats(ints, floats);
  // Floats just above 2^24 are 2 apart, so 16777217 lies midway between two of them and goes to
  // the even one, 16777216. The vector still held two values from the doubles, so a single element
  // shows it was replaced.
  EXPECT_THAT(floats, ElementsAre(16777216.0f));
}

TEST(ExtractFloatsTest, ListsAreReadWhateverTheTypeSays) {
  struct Case {
    std::string text;
    std::vector<float> floats;
    std::vector<double> doubles;
  };
  // The list that is filled decides, not the declared type: 1.5 in a float list survives a type of
  // INT64. Bool, string and bytes lists hold no numbers for these functions and give empty
  // results.
  const Case cases[] = {
      {"type { dtype: INT64 } float32_data { values: [1.5] }", {1.5f}, {1.5}},
      {"float64_data { values: [0.1] }", {0.1f}, {0.1}},
      {"int32_data { values: [-2] }", {-2.0f}, {-2.0}},
      {"int64_data { values: [5] }", {5.0f}, {5.0}},
      {"bool_data { values: [true] }", {}, {}},
      {"type { dtype: STRING } string_data { values: ['a'] }", {}, {}},
      {"bytes_data { values: ['a'] }", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    const auto tensor = parse_text<zyvo::Tensor>(c.text);
    // Both outputs start non-empty, so the cases that expect nothing also prove that old contents
    // are dropped.
    std::vector<float> floats{7.0f};
    std::vector<double> doubles{7.0};
    zyvo::rt::impl::extract_floats(tensor, floats);
    zyvo::rt::impl::extract_doubles(tensor, doubles);
    EXPECT_EQ(floats, c.floats) << c.text;
    EXPECT_EQ(doubles, c.doubles) << c.text;
  }
}

// The matrix is given no element type. Its 10 bytes are read as two 4-byte floats, and the 2 left
// over are ignored.
TEST(ExtractFloatsTest, CsrRawDataIsAlwaysFloat32) {
  zyvo::CSRMatrix csr;
  csr.set_raw_data(raw_floats({1.0f, 2.0f}, 2));
  std::vector<float> out;
  zyvo::rt::impl::extract_csr_floats(csr, out);
  EXPECT_THAT(out, ElementsAre(1.0f, 2.0f));
}

TEST(TensorFromProtoTest, ShapeRule) {
  struct Case {
    std::string shape;
    int rows;
    int cols;
  };
  // The last two dimensions become rows and columns, so [2, 4, 5] gives 4 x 5. A single dimension
  // is one row, no shape is one cell, and a dimension of zero is kept.
  const Case cases[] = {
      {"", 1, 1},
      {"shape: [5]", 1, 5},
      {"shape: [4, 5]", 4, 5},
      {"shape: [2, 4, 5]", 4, 5},
      {"shape: [0, 3]", 0, 3},
  };
  for (const Case& c : cases) {
    // Each case carries the same two values, so the expected size can only come from the shape and
    // not from the length of the list.
    const auto tensor = zyvo::rt::impl::tensor_from_proto(
        parse_text<zyvo::Tensor>("type { " + c.shape + " } float32_data { values: [1, 2] }"));
    EXPECT_EQ(tensor.rows, c.rows) << c.shape;
    EXPECT_EQ(tensor.cols, c.cols) << c.shape;
    EXPECT_EQ(tensor.dtype, DataType::FLOAT32);
  }
}

TEST(TensorFromProtoTest, ValueListsAreCutOrZeroFilledToTheShape) {
  const auto short_list = zyvo::rt::impl::tensor_from_proto(
      parse_text<zyvo::Tensor>("type { shape: [2, 2] } float32_data { values: [1, 2, 3] }"));
  ASSERT_EQ(short_list.layout, TensorLayout::DENSE);
  // Three values for four cells: storage covers the full shape, and the cell without a value, (1,
  // 1), reads as zero.
  EXPECT_EQ(short_list.store.nbytes, 4 * sizeof(float));
  EXPECT_EQ(short_list.get(1, 1), 0.0);

  const auto one_of_many = zyvo::rt::impl::tensor_from_proto(
      parse_text<zyvo::Tensor>("float32_data { values: [4, 5, 6] }"));
  // Without a shape the tensor is a single cell. It takes the first of the three values and uses
  // the scalar layout.
  EXPECT_EQ(one_of_many.layout, TensorLayout::SCALAR);
  EXPECT_EQ(one_of_many.get(0, 0), 4.0);

  // A type that yields no values still gives a readable tensor of its shape.
  const auto no_values = zyvo::rt::impl::tensor_from_proto(
      parse_text<zyvo::Tensor>("type { dtype: BOOL shape: [3] } bool_data { values: [true] }"));
  EXPECT_EQ(no_values.cols, 3);
  // The bool list yields no numbers, so the three cells are floats of 4 bytes each, 12 bytes in
  // all, despite the declared type.
  EXPECT_EQ(no_values.store.nbytes, 3 * sizeof(float));
}

TEST(TensorFromProtoTest, StringsAreCutOrPaddedToTheShape) {
  const auto padded = zyvo::rt::impl::tensor_from_proto(parse_text<zyvo::Tensor>(
      "type { dtype: STRING shape: [2, 2] } string_data { values: ['a', 'b', 'c'] }"));
  EXPECT_EQ(padded.dtype, DataType::STRING);
  EXPECT_EQ(padded.layout, TensorLayout::DENSE);
  // Cells fill row by row, so the missing fourth string belongs to cell (1, 1) and becomes an
  // empty string.
  EXPECT_THAT(padded.str_data(), ElementsAre("a", "b", "c", ""));

  const auto cut = zyvo::rt::impl::tensor_from_proto(parse_text<zyvo::Tensor>(
      "type { dtype: STRING shape: [2, 2] } string_data { values: ['a', 'b', 'c', 'd', 'e'] }"));
  EXPECT_THAT(cut.str_data(), ElementsAre("a", "b", "c", "d"));

  const auto single = zyvo::rt::impl::tensor_from_proto(parse_text<zyvo::Tensor>(
      "type { dtype: STRING shape: [1, 1] } string_data { values: ['x'] }"));
  // Text stays dense even for one cell, unlike the one-cell float tensor above, which gets the
  // scalar layout.
  EXPECT_EQ(single.layout, TensorLayout::DENSE);
  EXPECT_THAT(single.str_data(), ElementsAre("x"));
}

TEST(TensorFromProtoTest, RefusesShapesTheFileCannotBack) {
  struct Case {
    std::string shape;
    std::string message;
  };
  // 4294967299 is 2^32 + 3 and would become 3 if cut to 32 bits, so the range is checked on the
  // wide value. In 65536 x 65536 each side fits, but the product 2^32 does not. 1000 x 1000 floats
  // pass the element count and fail on bytes: 4,000,000 against 1 MiB.
  const Case cases[] = {
      {"shape: [-1, 3]", "zyvo: t: dimension -1 is out of range"},
      {"shape: [4294967299]", "zyvo: t: dimension 4294967299 is out of range"},
      {"shape: [65536, 65536]", "zyvo: t: shape 65536x65536 holds more than 2147483647 elements"},
      {"shape: [1000, 1000]",
       "zyvo: t: shape 1000x1000 needs 4000000 bytes, more than the model file allows (1048576)"},
  };
  for (const Case& c : cases) {
    const auto message = parse_text<zyvo::Tensor>("type { " + c.shape + " }");
    try {
      zyvo::rt::impl::tensor_from_proto(message, "t");
      // ADD_FAILURE records the problem without leaving the test, so the remaining shapes are
      // still tried.
      ADD_FAILURE() << c.shape << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TensorFromProtoTest, PaddingIsChargedAgainstTheWholeLoad) {
  // A 1 KiB file may declare at most 16 KiB + 1 MiB that it does not carry, summed over the load.
  const zyvo::rt::impl::LoadLimits limits(1024);
  const auto empty_row = parse_text<zyvo::Tensor>("type { shape: [100000] }");  // 400,000 bytes
  // The results are dropped at once, yet their cost stays charged. Two calls use 800,000 of the
  // 1,064,960 bytes allowed, and the 264,960 left cannot take a third 400,000.
  for (int k = 0; k < 2; ++k) zyvo::rt::impl::tensor_from_proto(empty_row, "t");
  try {
    zyvo::rt::impl::tensor_from_proto(empty_row, "t");
    FAIL() << "the third empty tensor fit the allowance";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("zyvo: t: the model file declares far more data than it"));
  }
}

// Sparse shapes follow another rule than dense ones. The first two dimensions count, so [4, 3, 2]
// is 4 x 3, and a lone dimension gives rows with no columns, so [5] is 5 x 0.
TEST(SparseFromProtoTest, SizeAndDefault) {
  struct Case {
    std::string text;
    int rows;
    int cols;
    double cell;  // the value of cell (0, 0) when there is one
  };
  // Cells that are not stored read as the default value, or zero without one. A string default has
  // no number and reads as NaN. The last case stores its value at (0, 1), so cell (0, 0) is still
  // zero.
  const Case cases[] = {
      {"type { shape: [5] }", 5, 0, 0.0},
      {"", 0, 0, 0.0},
      {"type { shape: [4, 3, 2] } default_value { int_value: 2 }", 4, 3, 2.0},
      {"type { shape: [3, 4] }", 3, 4, 0.0},
      {"type { shape: [3, 4] } default_value { string_value: 'x' }", 3, 4, NAN},
      {"type { shape: [2, 3] } csr { indices: [1] indptr: [0, 1, 1] float32_data { values: [8] } }",
       2, 3, 0.0},
  };
  for (const Case& c : cases) {
    const Tensor t = zyvo::rt::impl::sparse_from_proto(parse_text<zyvo::SparseTensor>(c.text));
    EXPECT_EQ(t.rows, c.rows) << c.text;
    EXPECT_EQ(t.cols, c.cols) << c.text;
    EXPECT_EQ(t.dtype, DataType::FLOAT32) << c.text;
    // A 5 x 0 or 0 x 0 tensor has no cell (0, 0) to read.
    if (t.rows > 0 && t.cols > 0) {
      // NaN compares unequal even to itself, so that case needs its own check.
      if (std::isnan(c.cell)) {
        EXPECT_TRUE(std::isnan(t.get(0, 0))) << c.text;
      } else {
        EXPECT_EQ(t.get(0, 0), c.cell) << c.text;
      }
    }
  }
  const Tensor stored = zyvo::rt::impl::sparse_from_proto(
      parse_text<zyvo::SparseTensor>("type { shape: [2, 3] } csr { indices: [1] indptr: [0, 1, 1] "
                                     "float32_data { values: [8] } }"));
  // Row pointers 0, 1, 1 give row 0 the value range [0, 1), so column 1 of that row holds 8. Row 1
  // has the empty range [1, 1) and reads as the default.
  EXPECT_EQ(stored.get(0, 1), 8.0);
  EXPECT_EQ(stored.get(1, 1), 0.0);
}

TEST(SparseFromProtoTest, RefusesBrokenCsrArrays) {
  struct Case {
    std::string csr;
    std::string message;
  };
  const std::string where = "zyvo: sparse tensor 's': ";
  // Each entry breaks one rule of a 2 x 3 matrix. There is one column index per value. There are
  // three row pointers, one more than the rows; they start at 0, never fall and end at the value
  // count. Columns ascend within a row and stay below 3. The last index, 2^32, would turn into a
  // valid 0 if narrowed before the check.
  const Case cases[] = {
      {"indices: [0, 1] indptr: [0, 2, 2] float32_data { values: [1] }",
       where + "2 column indices for 1 values"},
      {"indices: [0] indptr: [0, 1] float32_data { values: [1] }",
       where + "2 row pointers, expected 3"},
      {"indices: [0] indptr: [1, 1, 1] float32_data { values: [1] }",
       where + "row pointers start at 1"},
      {"indices: [0, 1] indptr: [0, 2, 1] float32_data { values: [1, 2] }",
       where + "row pointers of row 1 are out of order or beyond the 2 values"},
      {"indices: [0] indptr: [0, 0, 0] float32_data { values: [1] }",
       where + "row pointers end at 0, expected the value count 1"},
      {"indices: [3] indptr: [0, 1, 1] float32_data { values: [1] }",
       where + "column index 3 of value 0 is outside [0, 3)"},
      {"indices: [2, 1] indptr: [0, 2, 2] float32_data { values: [1, 2] }",
       where + "column indices of row 0 are not ascending"},
      {"indices: [4294967296] indptr: [0, 1, 1] float32_data { values: [1] }",
       where + "indices[0] = 4294967296 is out of range"},
  };
  for (const Case& c : cases) {
    const auto sparse =
        parse_text<zyvo::SparseTensor>("name: 's' type { shape: [2, 3] } csr { " + c.csr + " }");
    try {
      // No label is passed here, so the 's' in the expected messages comes from the tensor's own
      // name field.
      zyvo::rt::impl::sparse_from_proto(sparse);
      ADD_FAILURE() << c.csr << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SparseFromProtoTest, CostsWhatItStoresAndItsDenseFormTheModelsBudget) {
  // A 1 KiB file: its allowance (1 MiB and 16 KiB) is far below a dense 5000 x 5000 (100 MB).
  const zyvo::rt::impl::LoadLimits limits(1024);
  auto message = parse_text<zyvo::SparseTensor>(
      "type { shape: [5000, 5000] } csr { indices: [7] indptr: [0] float32_data { values: [2] } }");
  // The list began with a single 0, so this makes the 5001 pointers that 5000 rows need. All after
  // the first are 1: row 0 owns the only value and the other rows are empty.
  for (int r = 0; r < 5000; ++r) message.mutable_csr()->add_indptr(1);
  const Tensor large = zyvo::rt::impl::sparse_from_proto(message, "s");
  EXPECT_EQ(large.rows, 5000);
  EXPECT_EQ(large.get(0, 7), 2.0);
  // Loading must keep the sparse form. Nothing is taken from the dense budget until
  // sparse_as_dense is called.
  ASSERT_EQ(large.layout, zyvo::rt::TensorLayout::SPARSE_CSR);
  // Made dense, it takes 100 MB of the budget of 16 KiB + 257 MiB, whatever it stores.
  EXPECT_EQ(limits.dense_form_budget(), 16 * 1024 + 257 * 1024 * 1024);
  // 25,000,000 cells of 4 bytes take 100,000,000 of the 269,500,416 bytes. The charge covers every
  // cell, although only one value is stored.
  const Tensor dense = zyvo::rt::impl::sparse_as_dense(message, "s");
  ASSERT_EQ(dense.layout, zyvo::rt::TensorLayout::DENSE);
  EXPECT_EQ(dense.get(0, 7), 2.0);
  EXPECT_EQ(dense.get(4999, 4999), 0.0);
  // The same message made dense again (a case naming a constant's entry) is not charged again.
  EXPECT_EQ(zyvo::rt::impl::sparse_as_dense(message, "s").get(0, 7), 2.0);
  // Another one would pass the budget with the first.
  auto other = message;
  // Both sides grow to 7000, or 196,000,000 bytes as a dense form. That would fit the budget
  // alone, but only 169,500,416 bytes are left after the first one.
  for (int r = 0; r < 2; ++r) other.mutable_type()->set_shape(r, 7000);
  // 5001 pointers plus 2000 make the 7001 that 7000 rows need, so the matrix stays well formed and
  // the budget is the only ground for refusal.
  for (int r = 0; r < 2000; ++r) other.mutable_csr()->add_indptr(1);
  try {
    zyvo::rt::impl::sparse_as_dense(other, "tensor entry 't'");
    ADD_FAILURE() << "a second dense form was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: tensor entry 't': its dense form of 7000x7000 cells takes 196000000 bytes, "
              "more than the model's budget for dense forms of sparse tensors (269500416 bytes: "
              "16 x the file's size + 1 MiB, and 256 MiB more; the model's other dense forms take "
              "100000000 of them, leaving 169500416)");
  }
  // Without csr only the row pointers are filled in: 5001 of them, charged as padding.
  const Tensor empty = zyvo::rt::impl::sparse_from_proto(
      parse_text<zyvo::SparseTensor>("type { shape: [5000, 5000] }"), "e");
  EXPECT_EQ(empty.get(4999, 4999), 0.0);
  // The shape still has to fit one tensor's element count.
  try {
    // The limit counts the cells of the shape, not the stored values: 65536 x 65536 is 2^32 cells,
    // refused even though nothing is stored.
    zyvo::rt::impl::sparse_from_proto(
        parse_text<zyvo::SparseTensor>("type { shape: [65536, 65536] }"), "s");
    ADD_FAILURE() << "65536 x 65536 was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: s: shape 65536x65536 holds more than 2147483647 elements");
  }
}

TEST(SparseFromProtoTest, TheDenseFormBudgetIsAvailableToItsLastByte) {
  using zyvo::rt::impl::LoadLimits;
  const LoadLimits limits(1024);
  // The budget is asked for through the class, not through limits, and still follows the 1024-byte
  // size given above: 16,384 bytes plus 257 MiB, or 269,500,416.
  const uint64_t budget = LoadLimits::dense_form_budget();
  // A cell costs 4 bytes, so the budget can be used up exactly only if it divides by 4. Here that
  // makes 67,375,104 cells.
  ASSERT_EQ(budget % 4, 0u);
  const int64_t cells = static_cast<int64_t>(budget / 4);
  // Two dense forms that together take the whole budget are both admitted.
  LoadLimits::charge_dense_form("a", 1, cells - 1000);
  LoadLimits::charge_dense_form("b", 1, 1000);
  // A form with no rows costs nothing, so it is accepted even though the two charges before it
  // have left no bytes.
  LoadLimits::charge_dense_form("empty", 0, 5);
  try {
    // One cell of 4 bytes is the smallest possible overrun, so a limit that is off by a single
    // cell would be caught here.
    LoadLimits::charge_dense_form("c", 1, 1);
    ADD_FAILURE() << "a cell past the budget was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "zyvo: c: its dense form of 1x1 cells takes 4 bytes, more than the model's budget "
              "for dense forms of sparse tensors (269500416 bytes: 16 x the file's size + 1 MiB, "
              "and 256 MiB more; the model's other dense forms take 269500416 of them, leaving "
              "0)");
  }
}

TEST(TensorValueTest, ResolvesInlineTensorsAndDenseEntriesOnly) {
  const auto entry = parse_text<zyvo::Tensor>("float32_data { values: [3, 4] }");
  // The map holds pointers to the entries and does not own them, so entry has to outlive each
  // lookup.
  const zyvo::rt::impl::DenseEntryMap entries{{"w", &entry}};
  const auto inline_value =
      parse_text<zyvo::TensorValue>("tensor { float32_data { values: [1, 2] } }");
  EXPECT_THAT(zyvo::rt::impl::resolve_tensor(inline_value, entries), ElementsAre(1.0f, 2.0f));
  const auto by_ref = parse_text<zyvo::TensorValue>("tensor_ref { id: 'w' }");
  // Comparing addresses shows that a reference resolves to the entry itself and not to a copy of
  // it.
  EXPECT_EQ(zyvo::rt::impl::unwrap_tv(by_ref, entries), &entry);
  EXPECT_THAT(zyvo::rt::impl::resolve_tensor(by_ref, entries), ElementsAre(3.0f, 4.0f));

  // Three values that cannot be resolved: an inline sparse tensor, an id absent from the map, and
  // a value with nothing set. unwrap_tv reports them with a null pointer, while resolve_tensor
  // throws.
  for (const std::string text :
       {"sparse { type { shape: [1, 1] } }", "tensor_ref { id: 'v' }", ""}) {
    const auto value = parse_text<zyvo::TensorValue>(text);
    EXPECT_EQ(zyvo::rt::impl::unwrap_tv(value, entries), nullptr) << text;
    try {
      zyvo::rt::impl::resolve_tensor(value, entries);
      ADD_FAILURE() << text << " resolved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "graph_loader: TensorValue not resolvable");
    }
  }
}

// The tests of this suite run once for float and once for double, so both instantiations of the
// table functions are held to the same rules.
template <typename T>
class BodyTableTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BodyTableTest, Precisions);

// Required tables fail the load when nothing resolves; optional ones are empty then. Doubles keep
// every digit of a float64 list.
TYPED_TEST(BodyTableTest, RequiredAndOptionalTablesResolveTheSameValues) {
  using T = TypeParam;
  const auto entry = parse_text<zyvo::Tensor>("float64_data { values: [0.1, -2] }");
  const zyvo::rt::impl::DenseEntryMap entries{{"w", &entry}};
  const auto by_ref = parse_text<zyvo::TensorValue>("tensor_ref { id: 'w' }");
  // For double the expected 0.1 is exact. Had the values gone through float first, the result
  // would be about 0.1000000015 and the comparison would fail.
  const std::vector<T> expected = {static_cast<T>(0.1), T(-2)};
  EXPECT_EQ(zyvo::rt::impl::required_values<T>(by_ref, entries), expected);
  EXPECT_EQ(zyvo::rt::impl::optional_values<T>(by_ref, entries), expected);

  for (const std::string text :
       {"sparse { type { shape: [1, 1] } }", "tensor_ref { id: 'v' }", ""}) {
    const auto value = parse_text<zyvo::TensorValue>(text);
    // The same three unresolvable values as in the resolver test: the optional form reports them
    // as an empty table, the required form throws.
    EXPECT_TRUE(zyvo::rt::impl::optional_values<T>(value, entries).empty()) << text;
    try {
      (void)zyvo::rt::impl::required_values<T>(value, entries);
      ADD_FAILURE() << text << " resolved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "graph_loader: TensorValue not resolvable");
    }
  }
}

TEST(HoldsDoublesTest, Float64TypeOrListKeepsDoublePrecision) {
  struct Case {
    std::string text;
    bool doubles;
  };
  // Either sign is enough: the first case has the FLOAT64 type and no double list, the second a
  // double list and no type. INT64 does not count, although it is just as wide.
  const Case cases[] = {
      {"type { dtype: FLOAT64 } raw_data: ''", true},
      {"float64_data { values: [1] }", true},
      {"type { dtype: FLOAT32 } float32_data { values: [1] }", false},
      {"type { dtype: INT64 } int64_data { values: [1] }", false},
  };
  for (const Case& c : cases) {
    const auto tensor = parse_text<zyvo::Tensor>(c.text);
    EXPECT_EQ(zyvo::rt::impl::holds_doubles(&tensor), c.doubles) << c.text;
  }
  // A null pointer is allowed and means no doubles, so a caller may pass on an unresolved tensor.
  EXPECT_FALSE(zyvo::rt::impl::holds_doubles(nullptr));
}

TEST(BodyCountChecksTest, ShortTablesAndOutOfRangeShapesAreRefusedByName) {
  using zyvo::rt::impl::admit_table_shape;
  using zyvo::rt::impl::require_empty_or_per_output;
  using zyvo::rt::impl::require_table_values;
  // The lambdas in the table capture this string by reference, which works because they run before
  // the test returns.
  const std::string node = "linear node 'm'";
  struct Case {
    const char* label;
    std::function<void()> check;
    std::string message;  // empty: accepted
  };
  // A 2 x 3 table needs 6 values: 6 and 7 pass, 5 is refused, so surplus values are tolerated. 1LL
  // << 31 is 2147483648, one past the largest dimension. A per-output list may be empty, but 2
  // values for 3 outputs are too few.
  const Case cases[] = {
      {"full table", [&] { admit_table_shape(node, "coefficients", 2, 3, 4, 6); }, ""},
      {"longer table", [&] { admit_table_shape(node, "coefficients", 2, 3, 4, 7); }, ""},
      {"short table", [&] { admit_table_shape(node, "coefficients", 2, 3, 4, 5); },
       "zyvo: linear node 'm': coefficients hold 5 values, shape 2x3 needs 6"},
      {"negative dimension", [&] { admit_table_shape(node, "weights", -1, 3, 8, 0); },
       "linear node 'm' weights"},
      {"dimension past 2^31 - 1", [&] { admit_table_shape(node, "weights", 1, 1LL << 31, 8, 0); },
       "linear node 'm' weights"},
      {"short for the model", [&] { require_table_values(node, "means", 3, 4, "the model"); },
       "zyvo: linear node 'm': means hold 3 values, the model needs 4"},
      {"empty per-output list",
       [&] { require_empty_or_per_output(node, "bias", 0, 3, "layer", "units"); }, ""},
      {"short per-output list",
       [&] { require_empty_or_per_output(node, "intercept", 2, 3, "model", "outputs"); },
       "zyvo: linear node 'm': intercept holds 2 values, the model has 3 outputs"},
  };
  for (const Case& c : cases) {
    try {
      c.check();
      // Reached only when the check did not throw, which is right only for the cases whose message
      // is empty.
      EXPECT_EQ(c.message, "") << c.label << " was accepted";
    } catch (const std::runtime_error& e) {
      // This has to come before the text comparison and stop the test: every string contains the
      // empty string, so a case that should be accepted but throws would otherwise pass unnoticed.
      ASSERT_NE(c.message, "") << c.label << ": " << e.what();
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.message)) << c.label;
    }
  }
}

}  // namespace
}  // namespace tensor_values_test
