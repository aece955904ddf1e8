/*
 * Checks the conversions of a Tensor to dense float or double and to sparse float, over dense,
 * scalar and CSR sources. Sources come from the factories or are put together field by field, the
 * latter to reach states such as a 1 x 1 DENSE tensor or arrays that contradict the shape. Results
 * are read back as raw elements or as whole CSR arrays. Tables carry the expected numbers,
 * including where a value is rounded twice, and the exact message a malformed source gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/tensor.h"

namespace tensor_convert_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::DenseOwnerKind;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;

template <typename T>
std::vector<unsigned char> bytes_of(std::vector<T> values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Reads through data(), so it serves owned stores, inline scalars and external views alike. T must
// match the tensor's dtype, because the offset is i * sizeof(T), and i is not checked against the
// shape.
template <typename T>
T element(const Tensor& t, size_t i) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(t.data()) + i * sizeof(T), sizeof(T));
  return v;
}

bool store_is_empty(const Tensor& t) {
  return t.store.data == nullptr && t.store.nbytes == 0 && t.store.kind == DenseOwnerKind::NONE;
}

// A SPARSE_CSR tensor of any element type, built as other modules may build one.
Tensor make_sparse(DataType dtype, int rows, int cols, std::vector<unsigned char> values,
                   std::vector<int32_t> indices, std::vector<int32_t> indptr,
                   double default_value) {
  // Nothing is validated here, which lets RefusesBrokenSources hand over inconsistent arrays. The
  // dense store stays at its defaults, and the default value is passed on as a double whatever the
  // dtype.
  Tensor t;
  t.dtype = dtype;
  t.rows = rows;
  t.cols = cols;
  t.layout = TensorLayout::SPARSE_CSR;
  t.extras = std::make_unique<Tensor::Extras>();
  t.extras->csr = std::make_unique<Tensor::Csr>();
  t.extras->csr->values = std::move(values);
  t.extras->csr->indices = std::move(indices);
  t.extras->csr->indptr = std::move(indptr);
  t.extras->csr->default_value = default_value;
  return t;
}

TEST(ToFloatTest, SameTypeDenseIsACopy) {
  const Tensor source = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  const Tensor copy = source.to_float32();
  EXPECT_EQ(copy.layout, TensorLayout::DENSE);
  EXPECT_EQ(copy.store.kind, DenseOwnerKind::ARRAY);
  EXPECT_NE(copy.store.data, source.store.data);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(element<float>(copy, i), float(i + 1));

  // A dense 1 x 1 FLOAT32 stays dense; a SCALAR stays SCALAR.
  Tensor one = Tensor::dense(DataType::FLOAT32, 2, 1);
  // A DENSE 1 x 1 tensor is made by shrinking a 2 x 1 one, with nbytes cut to one float so that
  // store and shape still agree.
  one.rows = 1;
  one.store.nbytes = 4;
  EXPECT_EQ(one.to_float32().layout, TensorLayout::DENSE);
  const Tensor scalar = Tensor::from_floats(1, 1, {6.5f}).to_float32();
  EXPECT_EQ(scalar.layout, TensorLayout::SCALAR);
  EXPECT_EQ(element<float>(scalar, 0), 6.5f);

  // The dense FLOAT64 view copy keeps viewing the same memory.
  Tensor view = Tensor::dense(DataType::FLOAT64, 2, 1);
  // The external pointer takes the place of the store as the tensor's data. The copy holds the
  // same pointer, so this array has to outlive both tensors.
  const double outside[2] = {7, 8};
  view.extras = std::make_unique<Tensor::Extras>();
  view.extras->external = outside;
  const Tensor view_copy = view.to_float64();
  EXPECT_EQ(view_copy.data(), outside);
}

TEST(ToFloatTest, ResultLayoutByShape) {
  struct Case {
    const char* name;
    Tensor source;
    TensorLayout layout;
    // Expected store size of the float result; the double result needs twice that. Zero stands for
    // a scalar or an empty shape, where no array is owned.
    uint64_t nbytes32;
  };
  std::vector<Case> cases;
  cases.push_back({"1x1 dense INT64",
                   Tensor::from_raw(DataType::INT64, 2, 1, bytes_of<int64_t>({5, 6})),
                   TensorLayout::SCALAR, 0});
  // This 1 x 1 DENSE source needs a real conversion and ends up SCALAR, unlike the FLOAT32 one in
  // the test above, which is copied and stays DENSE.
  cases.back().source.rows = 1;
  cases.back().source.store.nbytes = 8;
  cases.push_back({"3x0 INT32", Tensor::dense(DataType::INT32, 3, 0), TensorLayout::DENSE, 0});
  cases.push_back({"2x3 INT8", Tensor::dense(DataType::INT8, 2, 3), TensorLayout::DENSE, 24});
  cases.push_back(
      {"SCALAR FLOAT64", Tensor::dense(DataType::FLOAT64, 1, 1), TensorLayout::SCALAR, 0});
  cases.push_back(
      {"1x1 sparse", Tensor::sparse_csr_f32(1, 1, {}, {}, {0, 0}, 3.0f), TensorLayout::SCALAR, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor f32 = c.source.to_float32();
    const Tensor f64 = c.source.to_float64();
    EXPECT_EQ(f32.dtype, DataType::FLOAT32);
    EXPECT_EQ(f64.dtype, DataType::FLOAT64);
    EXPECT_EQ(f32.layout, c.layout);
    EXPECT_EQ(f64.layout, c.layout);
    EXPECT_EQ(f32.rows, c.source.rows);
    EXPECT_EQ(f32.cols, c.source.cols);
    EXPECT_EQ(f32.store.nbytes, c.nbytes32);
    EXPECT_EQ(f64.store.nbytes, 2 * c.nbytes32);
    EXPECT_EQ(f32.store.kind, c.nbytes32 ? DenseOwnerKind::ARRAY : DenseOwnerKind::NONE);
    EXPECT_EQ(f32.extras, nullptr);
  }
  EXPECT_EQ(cases[0].source.to_float32().get(0, 0), 5.0);
  EXPECT_EQ(cases[4].source.to_float64().get(0, 0), 3.0);
}

// One element of every source type through each source layout: the conversion table, including
// UINT64's two roundings from SCALAR and SPARSE_CSR sources against one from DENSE sources.
TEST(ToFloatTest, ElementConversionByTypeAndLayout) {
  // Just above the midpoint of two floats that lie 2^37 apart. One rounding goes up to 2^60 +
  // 2^37; passing through double first drops the final 1, leaves an exact tie and falls to 2^60.
  const uint64_t near_tie = (uint64_t{1} << 60) + (uint64_t{1} << 36) + 1;
  const float two60 = std::ldexp(1.0f, 60);
  struct Case {
    const char* name;
    DataType dtype;
    std::vector<unsigned char> bytes;
    float dense32;
    float stored32;  // SCALAR and SPARSE_CSR sources
    double as64;
  };
  // The INT64 row with near_tie expects the upper value in both float columns; only the UINT64 row
  // differs by layout. -(2^53) - 1 is a tie for double and goes to the even neighbour, -2^53.
  // Types with no numeric reading give 0 although their bytes are not all zero.
  const std::vector<Case> cases = {
      {"bool 0", DataType::BOOL, {0}, 0, 0, 0},
      {"bool 1", DataType::BOOL, {1}, 1, 1, 1},
      {"bool 7", DataType::BOOL, {7}, 1, 1, 1},
      {"int8 0xFF", DataType::INT8, {0xFF}, -1, -1, -1},
      {"uint8 0xFF", DataType::UINT8, {0xFF}, 255, 255, 255},
      {"int16", DataType::INT16, bytes_of<int16_t>({-32768}), -32768, -32768, -32768},
      {"uint16", DataType::UINT16, bytes_of<uint16_t>({65535}), 65535, 65535, 65535},
      {"int32 rounds for float", DataType::INT32, bytes_of<int32_t>({16777217}), 16777216, 16777216,
       16777217},
      {"uint32 max", DataType::UINT32, bytes_of<uint32_t>({UINT32_MAX}), 4294967296.0f,
       4294967296.0f, 4294967295.0},
      {"int64", DataType::INT64, bytes_of<int64_t>({-(int64_t{1} << 53) - 1}), -9007199254740992.0f,
       -9007199254740992.0f, -9007199254740992.0},
      {"int64 single rounding", DataType::INT64, bytes_of<int64_t>({int64_t(near_tie)}),
       two60 + std::ldexp(1.0f, 37), two60 + std::ldexp(1.0f, 37), double(near_tie)},
      {"uint64 max", DataType::UINT64, bytes_of<uint64_t>({UINT64_MAX}), std::ldexp(1.0f, 64),
       std::ldexp(1.0f, 64), std::ldexp(1.0, 64)},
      {"uint64 near a float tie", DataType::UINT64, bytes_of<uint64_t>({near_tie}),
       two60 + std::ldexp(1.0f, 37), two60, double(near_tie)},
      {"float32 0.1", DataType::FLOAT32, bytes_of<float>({0.1f}), 0.1f, 0.1f, double(0.1f)},
      {"float64 0.1", DataType::FLOAT64, bytes_of<double>({0.1}), 0.1f, 0.1f, 0.1},
      {"float64 huge", DataType::FLOAT64, bytes_of<double>({-1e300}),
       -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), -1e300},
      {"float16", DataType::FLOAT16, {0x00, 0x3C}, 0, 0, 0},
      {"string", DataType::STRING, {'a'}, 0, 0, 0},
      {"bytes", DataType::BYTES, {1}, 0, 0, 0},
      {"unspecified", DataType::UNSPECIFIED, {1}, 0, 0, 0},
      {"type 40", DataType(40), {1}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = c.bytes.size();
    // Dense 1 x 3: [0, x, x] (so the vector path and the tail both see x).
    std::vector<unsigned char> dense_bytes(size, 0);
    for (int i = 0; i < 2; ++i)
      dense_bytes.insert(dense_bytes.end(), c.bytes.begin(), c.bytes.end());
    Tensor dense;
    dense.dtype = c.dtype;
    dense.rows = 1;
    dense.cols = 3;
    // The test never deletes this vector: the store takes it as its owner, and the BYTE_VECTOR
    // kind records what the pointer refers to.
    auto* owner = new std::vector<unsigned char>(dense_bytes);
    dense.store = {owner->data(), owner->size(), owner, DenseOwnerKind::BYTE_VECTOR};
    Tensor scalar;
    scalar.dtype = c.dtype;
    scalar.rows = scalar.cols = 1;
    scalar.layout = TensorLayout::SCALAR;
    std::memcpy(scalar.scalar, c.bytes.data(), size);
    // Row pointers {0, 0, 1} leave row 0 empty and give row 1 one value in column 1. It therefore
    // sits at flat index 1 * 2 + 1 = 3, and the other three cells read the default 4.0.
    const Tensor sparse = make_sparse(c.dtype, 2, 2, c.bytes, {1}, {0, 0, 1}, 4.0);

    const Tensor d32 = dense.to_float32(), d64 = dense.to_float64();
    EXPECT_EQ(element<float>(d32, 0), 0.0f);
    EXPECT_EQ(element<float>(d32, 1), c.dense32);
    EXPECT_EQ(element<float>(d32, 2), c.dense32);
    EXPECT_EQ(element<double>(d64, 2), c.as64);
    EXPECT_EQ(element<float>(scalar.to_float32(), 0), c.stored32);
    EXPECT_EQ(element<double>(scalar.to_float64(), 0), c.as64);
    const Tensor s32 = sparse.to_float32(), s64 = sparse.to_float64();
    EXPECT_EQ(element<float>(s32, 3), c.stored32);  // a stored cell that reads 0 stays 0
    EXPECT_EQ(element<float>(s32, 0), 4.0f);
    EXPECT_EQ(element<double>(s64, 3), c.as64);
    // to_float64 and get agree everywhere.
    for (int col = 0; col < 3; ++col) EXPECT_EQ(element<double>(d64, col), dense.get(0, col));
    EXPECT_EQ(element<double>(s64, 3), sparse.get(1, 1));
  }
}

TEST(ToFloatTest, SparseSourceFillsDefaultThenStoredCells) {
  // One stored cell, 2 at row 0, column 1; row 1 is empty because both its pointers are 1.
  const Tensor source = Tensor::sparse_csr_f32(2, 3, {2}, {1}, {0, 1, 1}, 5.0f);
  ASSERT_EQ(source.layout, TensorLayout::SPARSE_CSR);
  const Tensor f32 = source.to_float32();
  const Tensor f64 = source.to_float64();
  const float expected[6] = {5, 2, 5, 5, 5, 5};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(element<float>(f32, i), expected[i]) << i;
    EXPECT_EQ(element<double>(f64, i), expected[i]) << i;
  }
  // A double default is rounded to float for the float result and kept exactly for double.
  const Tensor fine = make_sparse(DataType::FLOAT32, 1, 9, {}, {}, {0, 0}, 0.1);
  // The double result must be 0.1 itself although the dtype is FLOAT32, so the default may not
  // pass through float on the way. Nine cells leave a remainder after groups of eight, four or
  // two.
  const Tensor fine32 = fine.to_float32(), fine64 = fine.to_float64();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(element<float>(fine32, i), 0.1f);
    EXPECT_EQ(element<double>(fine64, i), 0.1);
  }
  const Tensor negative_zero = make_sparse(DataType::FLOAT32, 1, 2, {}, {}, {0, 0}, -0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the default was kept.
  EXPECT_TRUE(std::signbit(element<float>(negative_zero.to_float32(), 1)));
}

TEST(ToFloatTest, TypesWithoutNumbersGiveZeros) {
  Tensor text;
  text.dtype = DataType::STRING;
  text.rows = 2;
  text.cols = 3;
  text.extras = std::make_unique<Tensor::Extras>();
  // These strings spell numbers, yet they are not parsed: the result is zeros of the same shape.
  text.extras->strings = {"1", "2", "3", "4", "5", "6"};
  const Tensor zeros = text.to_float32();
  EXPECT_EQ(zeros.rows, 2);
  EXPECT_EQ(zeros.cols, 3);
  EXPECT_EQ(zeros.extras, nullptr);  // strings are not carried over
  for (int i = 0; i < 6; ++i) EXPECT_EQ(element<float>(zeros, i), 0.0f);

  const Tensor half =
      Tensor::from_raw(DataType::FLOAT16, 2, 2, std::vector<unsigned char>(8, 0x3C));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(element<double>(half.to_float64(), i), 0.0);
}

TEST(ToFloatTest, UpcastOfFloatIsExactNotDecimal) {
  const Tensor t = Tensor::from_floats(1, 2, {0.1f, -0.0f}).to_float64();
  EXPECT_EQ(element<double>(t, 0), static_cast<double>(0.1f));
  // 0.1f is about 0.10000000149, and widening keeps that value; going through the decimal text
  // "0.1" would give the double 0.1 instead.
  EXPECT_NE(element<double>(t, 0), 0.1);
  EXPECT_TRUE(std::signbit(element<double>(t, 1)));
}

TEST(ToFloatTest, LongDenseSourcesConvertEveryElement) {
  // 37 is not a multiple of two, four, eight or sixteen, so a vector loop of one of those widths
  // leaves a tail. The values run from -15000 to 21000, which INT16 can hold.
  std::vector<int16_t> values(37);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int16_t(i * 1000 - 15000);
  const Tensor source = Tensor::from_raw(DataType::INT16, 37, 1, bytes_of(values));
  const Tensor f32 = source.to_float32();
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(element<float>(f32, i), float(values[i]));
  // An external view is what gets converted.
  Tensor view = Tensor::dense(DataType::INT16, 37, 1);
  view.extras = std::make_unique<Tensor::Extras>();
  view.extras->external = values.data();
  EXPECT_EQ(element<double>(view.to_float64(), 36), double(values[36]));
}

// Tensors assembled by hand outside the factories are checked before they are indexed.
TEST(ToFloatTest, RefusesBrokenSources) {
  struct Case {
    const char* name;
    std::function<Tensor()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short dense store",
       [] {
         // A 2 x 2 INT32 tensor owns 16 bytes; raising rows to 3 makes the shape need 3 * 2 * 4 =
         // 24.
         Tensor t = Tensor::dense(DataType::INT32, 2, 2);
         t.rows = 3;
         return t;
       },
       "zyvo: dense tensor 3 x 2 holds 16 bytes, its shape needs 24"},
      {"dense without a store",
       [] {
         Tensor t;
         t.dtype = DataType::INT8;
         // cols keeps its default of 1, hence the 2 x 1 in the message.
         t.rows = 2;
         return t;
       },
       "zyvo: dense tensor 2 x 1 holds 0 bytes, its shape needs 2"},
      {"sparse column out of range",
       [] {
         return make_sparse(DataType::FLOAT32, 1, 2, bytes_of<float>({1}), {2}, {0, 1}, 0);
       },
       "zyvo: sparse tensor 1 x 2: column index 2 of value 0 is outside [0, 2)"},
      {"sparse row pointers past the values",
       [] {
         // The last row pointer must equal the number of values; following it to 2 would read a
         // second value and column that do not exist.
         return make_sparse(DataType::FLOAT64, 1, 2, bytes_of<double>({1}), {0}, {0, 2}, 0);
       },
       "zyvo: sparse tensor 1 x 2: row pointers end at 2, expected the value count 1"},
      {"sparse value bytes cut short",
       [] {
         // Five bytes are one INT32 and a stray byte, so no whole value count can be derived from
         // them.
         return make_sparse(DataType::INT32, 1, 2, {1, 0, 0, 0, 2}, {0}, {0, 1}, 0);
       },
       "zyvo: sparse tensor 1 x 2: 5 value bytes are not whole elements"},
      {"sparse without arrays",
       [] {
         Tensor t;
         t.rows = 1;
         t.layout = TensorLayout::SPARSE_CSR;
         return t;
       },
       "zyvo: sparse tensor 1 x 1 has no CSR arrays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the try block, so an exception from building the source is not mistaken for
    // the refusal under test.
    const Tensor source = c.make();
    for (auto convert : {&Tensor::to_float32, &Tensor::to_float64}) {
      try {
        (source.*convert)();
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// A store shorter than its shape is refused for every numeric type, the target's own included
// (whose copy would hand the short store on to readers that trust the shape).
TEST(ToFloatTest, RefusesShortStoresOfEveryType) {
  for (const DataType type : {DataType::BOOL, DataType::INT8, DataType::INT16, DataType::INT32,
                              DataType::INT64, DataType::UINT8, DataType::UINT16, DataType::UINT32,
                              DataType::UINT64, DataType::FLOAT32, DataType::FLOAT64}) {
    SCOPED_TRACE(static_cast<int>(type));
    Tensor source = Tensor::dense(type, 2, 3);
    source.rows = 3;  // claims nine elements, holds six
    const size_t size = Tensor::elem_size(type);
    const std::string message = "zyvo: dense tensor 3 x 3 holds " + std::to_string(6 * size) +
                                " bytes, its shape needs " + std::to_string(9 * size);
    // With a FLOAT32 or FLOAT64 source one of the two calls has nothing to convert, and it must
    // check the size all the same.
    for (auto convert : {&Tensor::to_float32, &Tensor::to_float64}) {
      try {
        (source.*convert)();
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
}

// Expected CSR arrays: indptr has one entry more than there are rows, and its entries r and r + 1
// bound the part of the other two arrays that belongs to row r.
struct SparseExpectation {
  std::vector<float> values;
  std::vector<int32_t> indices;
  std::vector<int32_t> indptr;
};

void expect_sparse(const Tensor& t, int rows, int cols, const SparseExpectation& e) {
  EXPECT_EQ(t.dtype, DataType::FLOAT32);
  EXPECT_EQ(t.layout, TensorLayout::SPARSE_CSR);
  EXPECT_EQ(t.rows, rows);
  EXPECT_EQ(t.cols, cols);
  EXPECT_TRUE(store_is_empty(t));
  // Asserted because the lines below dereference the pointer. A failed ASSERT returns from this
  // helper only, and the calling test goes on.
  ASSERT_NE(t.extras, nullptr);
  EXPECT_EQ(t.extras->external, nullptr);
  EXPECT_TRUE(t.extras->strings.empty());
  ASSERT_NE(t.extras->csr, nullptr);
  const Tensor::Csr& csr = *t.extras->csr;
  std::vector<float> values(csr.values.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), csr.values.data(), csr.values.size());
  // Vectors of float compare with ==, so -0.0 matches 0 and the sign of a kept zero is not tested
  // here.
  EXPECT_EQ(values, e.values);
  EXPECT_EQ(csr.indices, e.indices);
  EXPECT_EQ(csr.indptr, e.indptr);
  // Dropped cells are read back as this 0, including small nonzero ones and NaN.
  EXPECT_EQ(csr.default_value, 0.0);
}

TEST(ToSparseTest, KeepsCellsAboveThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<float> cells;
    float eps;
    SparseExpectation expected;
  };
  // A cell is kept when its absolute value is greater than eps. 0.5 fails against 0.5, NaN fails
  // even against -1 because comparisons with it are false, and 0 > -1 keeps zeros. In the last row
  // only the 5 survives, at row 1, column 1, so the row pointers are {0, 0, 1, 1}.
  const std::vector<Case> cases = {
      {"eps 0", 2, 2, {0, 1, -2, 0}, 0.0f, {{1, -2}, {1, 0}, {0, 1, 2}}},
      {"strictly greater", 1, 4, {0.6f, -0.7f, 0.5f, -0.5f}, 0.5f, {{0.6f, -0.7f}, {0, 1}, {0, 2}}},
      {"NaN never kept", 1, 3, {nan, 1, -nan}, 0.0f, {{1}, {1}, {0, 1}}},
      {"negative eps keeps zeros",
       2,
       2,
       {0, nan, -0.0f, inf},
       -1.0f,
       {{0, -0.0f, inf}, {0, 0, 1}, {0, 1, 3}}},
      {"every cell kept, still sparse", 2, 1, {3, 4}, 0.0f, {{3, 4}, {0, 0}, {0, 1, 2}}},
      {"empty rows", 3, 2, {0, 0, 0, 5, 0, 0}, 0.0f, {{5}, {1}, {0, 0, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor source = Tensor::from_floats(c.rows, c.cols, c.cells);
    expect_sparse(Tensor::to_sparse(source, c.eps), c.rows, c.cols, c.expected);
  }
}

TEST(ToSparseTest, ScalarsEmptyShapesAndOtherSources) {
  // A scalar also becomes CSR: dropping its zero leaves two equal row pointers, while a shape with
  // no rows leaves the single entry 0.
  expect_sparse(Tensor::to_sparse(Tensor::from_floats(1, 1, {0.0f}), 0.0f), 1, 1, {{}, {}, {0, 0}});
  expect_sparse(Tensor::to_sparse(Tensor::from_floats(1, 1, {5.0f}), 0.0f), 1, 1,
                {{5}, {0}, {0, 1}});
  expect_sparse(Tensor::to_sparse(Tensor::from_floats(0, 3, {}), 0.0f), 0, 3, {{}, {}, {0}});

  // Narrower elements are converted first, never read as four bytes each.
  const Tensor bytes = Tensor::from_raw(DataType::INT8, 1, 3, {0, 0xFE, 3});
  expect_sparse(Tensor::to_sparse(bytes, 0.0f), 1, 3, {{-2, 3}, {1, 2}, {0, 2}});
  // A sparse source is densified with its default, then thresholded.
  const Tensor sparse = Tensor::sparse_csr_f32(2, 2, {0.25f}, {1}, {0, 1, 1}, 1.0f);
  // Densified, the cells are 1, 0.25, 1, 1. The stored 0.25 fails the threshold of 0.5 while the
  // three default cells pass, so the output stores exactly the cells the input left out.
  expect_sparse(Tensor::to_sparse(sparse, 0.5f), 2, 2, {{1, 1, 1}, {0, 0, 1}, {0, 1, 3}});

  // A dense view converts what it views.
  Tensor view = Tensor::dense(DataType::FLOAT32, 1, 2);
  const float outside[2] = {0, 9};
  view.extras = std::make_unique<Tensor::Extras>();
  view.extras->external = outside;
  expect_sparse(Tensor::to_sparse(view, 0.0f), 1, 2, {{9}, {1}, {0, 1}});
}

}  // namespace
}  // namespace tensor_convert_test
