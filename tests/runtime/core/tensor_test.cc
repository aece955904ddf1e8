/*
 * Checks the tensor value type from creation to release: which factories adopt the caller's
 * vector, when a single element moves into the inline slot, and when CSR input stays sparse or is
 * expanded. Numbers can sit in the inline slot, the owned store, an external view or the CSR
 * arrays, and text in a separate string list; get() picks the place by layout. The store's kind
 * records how its memory must be freed, so tests check kind and owner along with the values.
 * Copies duplicate owned data but share external views, and moves leave the source without data.
 */
#include "runtime/core/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/core/element_read.h"

namespace tensor_test {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::DenseOwnerKind;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;

// Gives the values' own bytes in the machine's byte order, the form from_raw takes. The copy goes
// through memcpy, so no alignment or aliasing rule is broken.
template <typename T>
std::vector<unsigned char> bytes_of(std::initializer_list<T> values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// All four fields have to be reset together: kind and owner decide how the memory is freed, so a
// null pointer alone does not make the store empty.
bool store_is_empty(const Tensor& t) {
  return t.store.data == nullptr && t.store.nbytes == 0 && t.store.owner == nullptr &&
         t.store.kind == DenseOwnerKind::NONE;
}

// Runs `make` and expects an exception of type E whose message is exactly `message`.
template <typename E>
void expect_throws_message(const std::function<void()>& make, const std::string& message) {
  // Another exception type is not caught here and fails the test through gtest, while a type
  // derived from E passes if its message matches.
  try {
    make();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(TensorTest, DefaultIsEmptyDenseFloat32Column) {
  const Tensor t;
  EXPECT_EQ(t.dtype, DataType::FLOAT32);
  EXPECT_EQ(t.rows, 0);
  EXPECT_EQ(t.cols, 1);
  EXPECT_EQ(t.layout, TensorLayout::DENSE);
  EXPECT_TRUE(store_is_empty(t));
  EXPECT_EQ(t.extras, nullptr);
}

TEST(TensorTest, DenseFactoryLayoutAndStore) {
  struct Case {
    DataType dtype;
    int rows, cols;
    TensorLayout layout;
    uint64_t nbytes;
  };
  // nbytes is rows * cols * element size: 2 * 3 * 2 = 12 and 3 * 1 * 8 = 24. The 1 x 1 shapes go
  // inline and the shapes with a zero side stay dense, and both leave the store without a buffer.
  const Case cases[] = {
      {DataType::FLOAT64, 1, 1, TensorLayout::SCALAR, 0},
      {DataType::INT8, 0, 5, TensorLayout::DENSE, 0},
      {DataType::INT8, 5, 0, TensorLayout::DENSE, 0},
      {DataType::INT16, 2, 3, TensorLayout::DENSE, 12},
      {DataType::UINT64, 3, 1, TensorLayout::DENSE, 24},
      {DataType::BOOL, 1, 1, TensorLayout::SCALAR, 0},
  };
  // dense zero-fills its store; uninitialized makes the same tensor and leaves the store's bytes
  // to the caller (debug builds mark them 0xFF). Both keep the inline slot zero.
  for (const bool zeroed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zeroed ? "dense " : "uninitialized ") +
                   std::to_string(int(c.dtype)) + " " + std::to_string(c.rows) + "x" +
                   std::to_string(c.cols));
      const Tensor t = zeroed ? Tensor::dense(c.dtype, c.rows, c.cols)
                              : Tensor::uninitialized(c.dtype, c.rows, c.cols);
      EXPECT_EQ(t.dtype, c.dtype);
      EXPECT_EQ(t.rows, c.rows);
      EXPECT_EQ(t.cols, c.cols);
      EXPECT_EQ(t.layout, c.layout);
      EXPECT_EQ(t.store.nbytes, c.nbytes);
      if (c.nbytes == 0) {
        EXPECT_TRUE(store_is_empty(t));
      } else {
        EXPECT_EQ(t.store.kind, DenseOwnerKind::ARRAY);
        const auto* p = static_cast<const unsigned char*>(t.store.data);
        if (zeroed) {
          EXPECT_TRUE(std::all_of(p, p + c.nbytes, [](unsigned char b) { return b == 0; }));
        }
#ifndef NDEBUG
        if (!zeroed) {
          EXPECT_TRUE(std::all_of(p, p + c.nbytes, [](unsigned char b) { return b == 0xFF; }));
        }
#endif
      }
      const unsigned char zero[8] = {};
      EXPECT_EQ(std::memcmp(t.scalar, zero, 8), 0);
      EXPECT_EQ(t.extras, nullptr);
    }
  }
}

TEST(TensorTest, ValueConstructorFillsEveryElement) {
  const Tensor scalar(1, 1, 0.0f);
  EXPECT_EQ(scalar.layout, TensorLayout::SCALAR);
  EXPECT_TRUE(store_is_empty(scalar));
  EXPECT_EQ(scalar.get(0, 0), 0.0);

  const Tensor zeros(2, 3, 0.0f);
  EXPECT_EQ(zeros.layout, TensorLayout::DENSE);
  EXPECT_EQ(zeros.store.kind, DenseOwnerKind::ARRAY);
  EXPECT_EQ(zeros.store.nbytes, 24u);

  const Tensor filled(2, 2, 1.5f);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(filled.get(r, c), 1.5);
  EXPECT_EQ(Tensor(1, 1, -3.0f).get(0, 0), -3.0);
  EXPECT_TRUE(store_is_empty(Tensor(0, 4, 2.0f)));
}

TEST(TensorTest, FromRawAdoptsOrInlines) {
  // 1 x 1: the element goes into the inline slot.
  const Tensor scalar = Tensor::from_raw(DataType::FLOAT32, 1, 1, bytes_of<float>({2.5f}));
  EXPECT_EQ(scalar.layout, TensorLayout::SCALAR);
  EXPECT_TRUE(store_is_empty(scalar));
  EXPECT_EQ(scalar.get(0, 0), 2.5);
  // 2.5f is 0x40200000, stored low byte first on a little-endian machine. The four bytes the float
  // does not use must be zero.
  const unsigned char expected_slot[8] = {0, 0, 0x20, 0x40, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(scalar.scalar, expected_slot, 8), 0);

  // Larger: the vector's buffer itself is adopted.
  std::vector<unsigned char> bytes = bytes_of<int32_t>({1, -2, 3, -4});
  // Taken before the move. A moved vector hands over its buffer, so an equal address afterwards
  // shows that no elements were copied.
  const unsigned char* buffer = bytes.data();
  const Tensor adopted = Tensor::from_raw(DataType::INT32, 2, 2, std::move(bytes));
  EXPECT_EQ(adopted.layout, TensorLayout::DENSE);
  EXPECT_EQ(adopted.store.kind, DenseOwnerKind::BYTE_VECTOR);
  EXPECT_EQ(adopted.store.nbytes, 16u);
  EXPECT_EQ(adopted.store.data, buffer);
  EXPECT_EQ(adopted.get(1, 1), -4.0);

  const Tensor empty = Tensor::from_raw(DataType::UINT8, 0, 3, {});
  EXPECT_EQ(empty.layout, TensorLayout::DENSE);
  EXPECT_TRUE(store_is_empty(empty));
}

// from_floats and from_doubles: one adopting factory per precision.
template <typename T>
class TensorAdoptTest : public ::testing::Test {
 protected:
  static Tensor adopt(int rows, int cols, std::vector<T> values) {
    if constexpr (std::is_same_v<T, float>) {
      return Tensor::from_floats(rows, cols, std::move(values));
    } else {
      return Tensor::from_doubles(rows, cols, std::move(values));
    }
  }
  static constexpr DataType kType =
      std::is_same_v<T, float> ? DataType::FLOAT32 : DataType::FLOAT64;
  // Float vectors have an owner kind of their own, while double vectors fall under OTHER_VECTOR.
  // The kind must match the real vector type, because it selects the deleter.
  static constexpr DenseOwnerKind kOwner =
      std::is_same_v<T, float> ? DenseOwnerKind::FLOAT_VECTOR : DenseOwnerKind::OTHER_VECTOR;
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TensorAdoptTest, Precisions);

TYPED_TEST(TensorAdoptTest, AdoptsOrInlines) {
  using T = TypeParam;
  const Tensor scalar = this->adopt(1, 1, {T(2.5)});
  EXPECT_EQ(scalar.dtype, this->kType);
  EXPECT_EQ(scalar.layout, TensorLayout::SCALAR);
  EXPECT_TRUE(store_is_empty(scalar));
  EXPECT_EQ(scalar.get(0, 0), 2.5);

  // 0.1 has no exact binary form, so its float and double values differ. A double tensor that
  // passed through float on the way would fail the last comparison.
  std::vector<T> values = {1, 2, 3, 4, 5, T(0.1)};
  const T* buffer = values.data();
  const Tensor adopted = this->adopt(2, 3, std::move(values));
  EXPECT_EQ(adopted.dtype, this->kType);
  EXPECT_EQ(adopted.layout, TensorLayout::DENSE);
  EXPECT_EQ(adopted.store.kind, this->kOwner);
  EXPECT_EQ(adopted.store.nbytes, 6 * sizeof(T));
  EXPECT_EQ(adopted.store.data, buffer);
  EXPECT_EQ(adopted.get(1, 0), 4.0);
  EXPECT_EQ(adopted.get(1, 2), static_cast<double>(T(0.1)));

  EXPECT_TRUE(store_is_empty(this->adopt(4, 0, {})));
}

// Text lives in the string list, not in the byte store, so even one string has no inline form and
// the store stays empty.
TEST(TensorTest, FromStringsAdoptsTextAndNeverInlines) {
  const Tensor one = Tensor::from_strings(1, 1, {"a"});
  EXPECT_EQ(one.dtype, DataType::STRING);
  EXPECT_EQ(one.layout, TensorLayout::DENSE);
  EXPECT_TRUE(store_is_empty(one));
  EXPECT_EQ(one.str_data(), std::vector<std::string>{"a"});

  const Tensor grid = Tensor::from_strings(2, 2, {"a", "", "c", "d"});
  EXPECT_EQ(grid.rows, 2);
  EXPECT_EQ(grid.cols, 2);
  EXPECT_EQ(grid.layout, TensorLayout::DENSE);
  EXPECT_TRUE(store_is_empty(grid));
  EXPECT_EQ(grid.str_data(), (std::vector<std::string>{"a", "", "c", "d"}));

  const Tensor none = Tensor::from_strings(0, 3, {});
  EXPECT_EQ(none.dtype, DataType::STRING);
  EXPECT_TRUE(none.str_data().empty());
}

// Element data that does not match the shape would be read past its end later; it is refused.
TEST(TensorTest, FactoriesRefuseDataThatDoesNotMatchTheShape) {
  struct Case {
    const char* name;
    // Held back as a function so the factory runs, and throws, inside expect_throws_message and
    // not while the table is built.
    std::function<void()> make;
    std::string message;
  };
  // Both too little and too much data are refused. A 2 x 2 INT32 tensor needs 4 * 4 = 16 bytes, so
  // 15 and 17 sit on either side; a shape without cells accepts no byte at all. Inline 1 x 1
  // shapes follow the same rule, although their data is copied into the slot and not adopted.
  const std::vector<Case> cases = {
      {"1x1 float from 3 bytes",
       [] {
         Tensor::from_raw(DataType::FLOAT32, 1, 1, {1, 2, 3});
       },
       "zyvo: tensor data of 3 bytes does not fit shape 1 x 1 of 4-byte elements (expected 4 "
       "bytes)"},
      {"1x1 from no bytes", [] { Tensor::from_raw(DataType::INT8, 1, 1, {}); },
       "zyvo: tensor data of 0 bytes does not fit shape 1 x 1 of 1-byte elements (expected 1 "
       "bytes)"},
      {"short 2x2", [] { Tensor::from_raw(DataType::INT32, 2, 2, std::vector<unsigned char>(15)); },
       "zyvo: tensor data of 15 bytes does not fit shape 2 x 2 of 4-byte elements (expected 16 "
       "bytes)"},
      {"long 2x2", [] { Tensor::from_raw(DataType::INT32, 2, 2, std::vector<unsigned char>(17)); },
       "zyvo: tensor data of 17 bytes does not fit shape 2 x 2 of 4-byte elements (expected 16 "
       "bytes)"},
      {"bytes for no element", [] { Tensor::from_raw(DataType::UINT8, 0, 3, {7}); },
       "zyvo: tensor data of 1 bytes does not fit shape 0 x 3 of 1-byte elements (expected 0 "
       "bytes)"},
      {"1x1 without a float", [] { Tensor::from_floats(1, 1, {}); },
       "zyvo: 0 float values do not fit shape 1 x 1 (expected 1)"},
      {"five floats for 2x3",
       [] {
         Tensor::from_floats(2, 3, {1, 2, 3, 4, 5});
       },
       "zyvo: 5 float values do not fit shape 2 x 3 (expected 6)"},
      {"seven doubles for 2x3",
       [] {
         Tensor::from_doubles(2, 3, {1, 2, 3, 4, 5, 6, 7});
       },
       "zyvo: 7 double values do not fit shape 2 x 3 (expected 6)"},
      {"1x1 without a double", [] { Tensor::from_doubles(1, 1, {}); },
       "zyvo: 0 double values do not fit shape 1 x 1 (expected 1)"},
      {"three strings for 2x2",
       [] {
         Tensor::from_strings(2, 2, {"a", "b", "c"});
       },
       "zyvo: 3 strings do not fit shape 2 x 2 (expected 4)"},
      {"a string for no cell", [] { Tensor::from_strings(0, 1, {"a"}); },
       "zyvo: 1 strings do not fit shape 0 x 1 (expected 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throws_message<std::invalid_argument>(c.make, c.message);
  }
}

// Shape errors are std::length_error, whereas data that does not fit a valid shape is
// std::invalid_argument. The shape has to be judged first: 0 x -3 has a product of 0, which would
// match the empty vector given, and an oversized shape must fail before anything is allocated.
TEST(TensorTest, FactoriesRefuseNegativeAndOversizedShapes) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  // INT_MAX squared is just under 2^62. Times 8 bytes that passes 2^64 and wraps; times 4 it is
  // 2^64 - 2^34 + 4, which still fits in 64 bits, so an overflow check alone would let it through
  // and a separate limit has to refuse it.
  const std::vector<Case> cases = {
      {"dense negative rows", [] { Tensor::dense(DataType::FLOAT32, -1, 4); },
       "zyvo: tensor shape -1 x 4 has a negative dimension"},
      {"dense negative cols", [] { Tensor::dense(DataType::INT8, 3, -2); },
       "zyvo: tensor shape 3 x -2 has a negative dimension"},
      // Both negative: the 32-bit product would be positive.
      {"both negative", [] { Tensor::dense(DataType::INT8, -2, -2); },
       "zyvo: tensor shape -2 x -2 has a negative dimension"},
      {"value constructor", [] { Tensor(-1, -1, 0.0f); },
       "zyvo: tensor shape -1 x -1 has a negative dimension"},
      {"from_raw", [] { Tensor::from_raw(DataType::INT8, -1, 0, {}); },
       "zyvo: tensor shape -1 x 0 has a negative dimension"},
      {"from_floats", [] { Tensor::from_floats(0, -3, {}); },
       "zyvo: tensor shape 0 x -3 has a negative dimension"},
      {"from_doubles", [] { Tensor::from_doubles(-4, 1, {}); },
       "zyvo: tensor shape -4 x 1 has a negative dimension"},
      {"from_strings", [] { Tensor::from_strings(2, -1, {}); },
       "zyvo: tensor shape 2 x -1 has a negative dimension"},
      {"sparse", [] { Tensor::sparse_csr_f32(-1, 2, {}, {}, {0}, 0.0f); },
       "zyvo: tensor shape -1 x 2 has a negative dimension"},
      // 2^62 elements of 8 bytes overflow 64 bits.
      {"overflowing bytes", [] { Tensor::dense(DataType::FLOAT64, INT_MAX, INT_MAX); },
       "zyvo: tensor shape 2147483647 x 2147483647 of 8-byte elements is too large"},
      {"beyond one allocation", [] { Tensor::dense(DataType::INT32, INT_MAX, INT_MAX); },
       "zyvo: tensor shape 2147483647 x 2147483647 of 4-byte elements is too large"},
      {"from_raw oversized", [] { Tensor::from_raw(DataType::UINT64, INT_MAX, INT_MAX, {}); },
       "zyvo: tensor shape 2147483647 x 2147483647 of 8-byte elements is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throws_message<std::length_error>(c.make, c.message);
  }
}

// CSR input stays sparse while the stored values fill at most half of the cells: 2 of 4 is sparse,
// 2 of 3 and 3 of 4 become dense. An empty shape counts as 0 of 0 and stays sparse. A fully stored
// 1 x 1 goes inline, but an unstored one stays sparse and so keeps its default value.
TEST(TensorSparseTest, DensityRuleChoosesTheLayout) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<float> values;
    std::vector<int> indices, indptr;
    TensorLayout layout;
  };
  const std::vector<Case> cases = {
      {"3 of 4 stored", 2, 2, {1, 2, 3}, {0, 1, 0}, {0, 2, 3}, TensorLayout::DENSE},
      {"exactly half", 2, 2, {1, 2}, {0, 1}, {0, 2, 2}, TensorLayout::SPARSE_CSR},
      {"2 of 3 stored", 1, 3, {1, 2}, {0, 2}, {0, 2}, TensorLayout::DENSE},
      {"1x1 stored", 1, 1, {4}, {0}, {0, 1}, TensorLayout::SCALAR},
      {"1x1 none stored", 1, 1, {}, {}, {0, 0}, TensorLayout::SPARSE_CSR},
      {"no cells", 0, 4, {}, {}, {0}, TensorLayout::SPARSE_CSR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor t = Tensor::sparse_csr_f32(c.rows, c.cols, c.values, c.indices, c.indptr, 0.0f);
    EXPECT_EQ(t.dtype, DataType::FLOAT32);
    EXPECT_EQ(t.layout, c.layout);
    EXPECT_EQ(t.rows, c.rows);
    EXPECT_EQ(t.cols, c.cols);
    if (c.layout == TensorLayout::SPARSE_CSR) {
      EXPECT_TRUE(store_is_empty(t));
      ASSERT_NE(t.extras, nullptr);
      ASSERT_NE(t.extras->csr, nullptr);
      EXPECT_EQ(t.extras->external, nullptr);
      EXPECT_EQ(t.extras->csr->values.size(), 4 * c.values.size());
      EXPECT_EQ(t.extras->csr->indptr, c.indptr);
    } else {
      EXPECT_EQ(t.extras, nullptr);
    }
    for (int r = 0; r < c.rows; ++r) {
      // Row r owns the values from indptr[r] up to, not including, indptr[r + 1]. Reading them
      // back through get() has to give the same number whichever layout was chosen.
      for (int k = c.indptr[r]; k < c.indptr[r + 1]; ++k) {
        EXPECT_EQ(t.get(r, c.indices[k]), c.values[k]) << r << " " << k;
      }
    }
  }
  const Tensor scalar = Tensor::sparse_csr_f32(1, 1, {4}, {0}, {0, 1}, 9.0f);
  EXPECT_TRUE(store_is_empty(scalar));
  EXPECT_EQ(scalar.get(0, 0), 4.0);
}

TEST(TensorSparseTest, DenseResultTakesDefaultAndLaterDuplicateWins) {
  // Four values in six cells make this dense. Row 0 has 1 at column 1. Row 1 takes 2, 3 and 4 at
  // columns 0, 2 and 0, so the 4 written last replaces the 2. The untouched cells keep the 7.
  const Tensor t = Tensor::sparse_csr_f32(2, 3, {1, 2, 3, 4}, {1, 0, 2, 0}, {0, 1, 4}, 7.0f);
  ASSERT_EQ(t.layout, TensorLayout::DENSE);
  EXPECT_EQ(t.store.kind, DenseOwnerKind::ARRAY);
  const double expected[2][3] = {{7, 1, 7}, {4, 7, 3}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(t.get(r, c), expected[r][c]) << r << " " << c;

  // A negative zero default fills with plain zeros.
  const Tensor z = Tensor::sparse_csr_f32(1, 3, {1, 2}, {0, 1}, {0, 2}, -0.0f);
  // -0.0 == 0.0 is true, so an equality check could not tell them apart. Cell 2 is the one no
  // value was stored in.
  EXPECT_FALSE(std::signbit(static_cast<const float*>(z.data())[2]));
}

TEST(TensorSparseTest, SparseDefaultIsWidenedToDouble) {
  const Tensor t = Tensor::sparse_csr_f32(2, 4, {5}, {2}, {0, 1, 1}, 0.1f);
  ASSERT_EQ(t.layout, TensorLayout::SPARSE_CSR);
  EXPECT_EQ(t.extras->csr->default_value, double(0.1f));
  float stored = 0;
  std::memcpy(&stored, t.extras->csr->values.data(), 4);
  EXPECT_EQ(stored, 5.0f);
}

// CSR arrays from outside data are checked before anything indexes through them.
TEST(TensorSparseTest, RefusesMalformedCsrArrays) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<float> values;
    std::vector<int> indices, indptr;
    std::string message;
  };
  // {0, 2, 1, 2} starts at 0 and ends at the value count, so it takes a comparison of neighbouring
  // pointers to catch the drop in row 1. {-1, 0, 1} rises and ends correctly, yet its first row
  // would begin before the values. Even a tensor of no rows needs one pointer, since the list has
  // rows + 1 entries.
  const std::vector<Case> cases = {
      {"indices shorter than values",
       2,
       3,
       {1, 2},
       {0},
       {0, 1, 2},
       "zyvo: sparse tensor 2 x 3: 1 column indices for 2 values"},
      {"too few row pointers",
       2,
       3,
       {1},
       {0},
       {0, 1},
       "zyvo: sparse tensor 2 x 3: 2 row pointers, expected 3"},
      {"no row pointers",
       0,
       3,
       {},
       {},
       {},
       "zyvo: sparse tensor 0 x 3: 0 row pointers, expected 1"},
      {"too many row pointers",
       1,
       3,
       {1},
       {0},
       {0, 1, 1},
       "zyvo: sparse tensor 1 x 3: 3 row pointers, expected 2"},
      {"negative start",
       2,
       3,
       {1},
       {0},
       {-1, 0, 1},
       "zyvo: sparse tensor 2 x 3: row pointer 0 is negative"},
      {"decreasing",
       3,
       3,
       {1, 2},
       {0, 1},
       {0, 2, 1, 2},
       "zyvo: sparse tensor 3 x 3: row pointers decrease at row 1"},
      {"end short of the values",
       2,
       3,
       {1, 2},
       {0, 1},
       {0, 1, 1},
       "zyvo: sparse tensor 2 x 3: row pointers end at 1, expected the value count 2"},
      {"end beyond the values",
       2,
       3,
       {1},
       {0},
       {0, 1, 5},
       "zyvo: sparse tensor 2 x 3: row pointers end at 5, expected the value count 1"},
      {"column equal to cols",
       2,
       3,
       {1},
       {3},
       {0, 1, 1},
       "zyvo: sparse tensor 2 x 3: column index 3 of value 0 is outside [0, 3)"},
      {"negative column",
       2,
       3,
       {1, 2},
       {0, -1},
       {0, 1, 2},
       "zyvo: sparse tensor 2 x 3: column index -1 of value 1 is outside [0, 3)"},
      // Dense by the density rule: the check comes before any write.
      {"dense result with a bad column",
       1,
       2,
       {1, 2},
       {0, 9},
       {0, 2},
       "zyvo: sparse tensor 1 x 2: column index 9 of value 1 is outside [0, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throws_message<std::invalid_argument>(
        [&] { Tensor::sparse_csr_f32(c.rows, c.cols, c.values, c.indices, c.indptr, 0.0f); },
        c.message);
  }
}

TEST(TensorGetTest, SparseLookup) {
  // Row 0: columns 1, 3, 6; row 1: nothing; row 2: column 0.
  const Tensor t = Tensor::sparse_csr_f32(3, 8, {10, 30, 60, 5}, {1, 3, 6, 0}, {0, 3, 3, 4}, -1.0f);
  ASSERT_EQ(t.layout, TensorLayout::SPARSE_CSR);
  struct Case {
    int row, col;
    double expected;
  };
  // The columns asked for lie before, between and after the stored ones. Row 1 is empty because
  // its pointers are both 3; a search that ran on into row 2 would find column 0 there and return
  // 5 for (1, 0) instead of the default.
  const Case cases[] = {{0, 1, 10}, {0, 3, 30}, {0, 6, 60}, {0, 0, -1}, {0, 2, -1}, {0, 4, -1},
                        {0, 7, -1}, {1, 0, -1}, {1, 3, -1}, {2, 0, 5},  {2, 1, -1}};
  for (const Case& c : cases) EXPECT_EQ(t.get(c.row, c.col), c.expected) << c.row << "," << c.col;
}

// The inline layout returns its one element even for positions outside the shape, without the
// range check that dense and sparse tensors make.
TEST(TensorGetTest, ScalarIgnoresRowAndColumn) {
  const Tensor t = Tensor::from_floats(1, 1, {3.25f});
  for (int r : {0, 1, 7, -3})
    for (int c : {0, 5, -1}) EXPECT_EQ(t.get(r, c), 3.25);
}

TEST(TensorGetTest, NumericReadingOfEveryElementType) {
  struct Case {
    DataType dtype;
    std::vector<unsigned char> second;  // element (0, 1); element (0, 0) is all zero bytes
    double expected;
  };
  // A BOOL byte of 2 reads as 1, not 2. Integers beyond 53 bits round to the nearest double: 2^53
  // + 1 lies halfway and goes to the even 2^53, and UINT64_MAX goes up to 2^64. FLOAT16, text,
  // byte and unspecified types have no numeric reading here and give 0 even though their bytes are
  // not zero.
  const std::vector<Case> cases = {
      {DataType::BOOL, {2}, 1.0},
      {DataType::BOOL, {0}, 0.0},
      {DataType::INT8, {0xFF}, -1.0},
      {DataType::UINT8, {0xFF}, 255.0},
      {DataType::INT16, bytes_of<int16_t>({-300}), -300.0},
      {DataType::UINT16, bytes_of<uint16_t>({65535}), 65535.0},
      {DataType::INT32, bytes_of<int32_t>({INT32_MIN}), -2147483648.0},
      {DataType::UINT32, bytes_of<uint32_t>({UINT32_MAX}), 4294967295.0},
      {DataType::INT64, bytes_of<int64_t>({INT64_MIN}), -9223372036854775808.0},
      {DataType::INT64, bytes_of<int64_t>({(int64_t{1} << 53) + 1}), 9007199254740992.0},
      {DataType::UINT64, bytes_of<uint64_t>({UINT64_MAX}), 18446744073709551616.0},
      {DataType::FLOAT32, bytes_of<float>({0.1f}), double(0.1f)},
      {DataType::FLOAT64, bytes_of<double>({-2.75}), -2.75},
      {DataType::FLOAT16, {0x00, 0x3C}, 0.0},
      {DataType::STRING, {'x'}, 0.0},
      {DataType::BYTES, {0x41}, 0.0},
      {DataType::UNSPECIFIED, {9}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.dtype));
    // c.second is one element long, so the zero bytes in front fill element (0, 0). Reading (0, 1)
    // then shows that the offset uses the right element size.
    std::vector<unsigned char> bytes(c.second.size(), 0);
    bytes.insert(bytes.end(), c.second.begin(), c.second.end());
    const Tensor dense = Tensor::from_raw(c.dtype, 1, 2, bytes);
    EXPECT_EQ(dense.get(0, 1), c.expected);
    EXPECT_EQ(dense.get(0, 0), 0.0);
    const Tensor scalar = Tensor::from_raw(c.dtype, 1, 1, c.second);
    EXPECT_EQ(scalar.get(0, 0), c.expected);
    EXPECT_EQ(zyvo::rt::impl::read_element<double>(c.dtype, c.second.data(), 0), c.expected);
  }
}

TEST(TensorGetTest, DenseReadsPreferTheExternalView) {
  Tensor t = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  const float view[4] = {10, 20, 30, 40};
  t.extras = std::make_unique<Tensor::Extras>();
  t.extras->external = view;
  EXPECT_EQ(t.get(1, 0), 30.0);
  EXPECT_EQ(t.data(), view);
  // mutable_data() stays on the owned store, so a write through it does not change what get()
  // returns while a view is set.
  EXPECT_EQ(t.mutable_data(), t.store.data);
}

TEST(TensorGetTest, RefusesElementsOutsideTheShape) {
  const Tensor dense = Tensor::from_floats(2, 3, {1, 2, 3, 4, 5, 6});
  const Tensor sparse = Tensor::sparse_csr_f32(2, 3, {1}, {0}, {0, 1, 1}, 0.0f);
  struct Case {
    int row, col;
    std::string message;
  };
  // Row and column are checked separately. (0, 3) would be flat index 3 and (1, -1) flat index 2,
  // both inside the six elements, so a check of the flat index alone would return a neighbour's
  // value.
  const Case cases[] = {
      {2, 0, "zyvo: element (2, 0) is outside the tensor shape 2 x 3"},
      {0, 3, "zyvo: element (0, 3) is outside the tensor shape 2 x 3"},
      {-1, 0, "zyvo: element (-1, 0) is outside the tensor shape 2 x 3"},
      {1, -1, "zyvo: element (1, -1) is outside the tensor shape 2 x 3"},
  };
  for (const Case& c : cases) {
    for (const Tensor* t : {&dense, &sparse}) {
      expect_throws_message<std::out_of_range>([&] { t->get(c.row, c.col); }, c.message);
    }
  }
}

TEST(TensorCopyTest, SparseCopyOutlivesItsSource) {
  auto source =
      std::make_unique<Tensor>(Tensor::sparse_csr_f32(2, 4, {1.5f, 2.5f}, {0, 3}, {0, 1, 2}, 9.0f));
  const Tensor copy(*source);
  // A shared CSR block would be gone after reset(), and the reads below would use freed memory.
  EXPECT_NE(copy.extras->csr.get(), source->extras->csr.get());
  source.reset();
  EXPECT_EQ(copy.layout, TensorLayout::SPARSE_CSR);
  EXPECT_EQ(copy.get(0, 0), 1.5);
  EXPECT_EQ(copy.get(1, 3), 2.5);
  EXPECT_EQ(copy.get(1, 1), 9.0);
}

// A copy does not repeat the source's owner kind: the elements go into a fresh array, which the
// data pointer itself stands for, so owner is null.
TEST(TensorCopyTest, DenseCopyOwnsAnArrayBuffer) {
  const Tensor source = Tensor::from_floats(2, 2, {1, 2, 3, 4});
  ASSERT_EQ(source.store.kind, DenseOwnerKind::FLOAT_VECTOR);
  Tensor copy(source);
  EXPECT_EQ(copy.store.kind, DenseOwnerKind::ARRAY);
  EXPECT_EQ(copy.store.owner, nullptr);
  EXPECT_EQ(copy.store.nbytes, 16u);
  EXPECT_NE(copy.store.data, source.store.data);
  static_cast<float*>(copy.mutable_data())[0] = 100;
  EXPECT_EQ(source.get(0, 0), 1.0);
  EXPECT_EQ(copy.get(0, 0), 100.0);
  EXPECT_EQ(copy.get(1, 1), 4.0);

  const Tensor scalar_copy(Tensor::from_raw(DataType::INT16, 1, 1, bytes_of<int16_t>({-7})));
  EXPECT_EQ(scalar_copy.layout, TensorLayout::SCALAR);
  EXPECT_EQ(scalar_copy.get(0, 0), -7.0);
}

TEST(TensorCopyTest, ExternalViewStaysAViewAndStoreIsCopied) {
  Tensor source = Tensor::from_floats(1, 2, {1, 2});
  const float view[2] = {5, 6};
  source.extras = std::make_unique<Tensor::Extras>();
  // The array is not owned by either tensor. Copying passes on the address, so the viewed array
  // has to outlive each copy as well as the source.
  source.extras->external = view;
  const Tensor copy(source);
  EXPECT_EQ(copy.extras->external, view);
  EXPECT_EQ(copy.get(0, 1), 6.0);
  ASSERT_EQ(copy.store.nbytes, 8u);
  EXPECT_EQ(static_cast<const float*>(copy.store.data)[1], 2.0f);  // the store, not the view
}

TEST(TensorCopyTest, StringsAreCopied) {
  Tensor source;
  source.dtype = DataType::STRING;
  source.rows = 1;
  source.cols = 2;
  source.extras = std::make_unique<Tensor::Extras>();
  source.extras->strings = {"a", "bc"};
  Tensor copy(source);
  source.extras->strings[0] = "changed";
  EXPECT_EQ(copy.str_data(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(store_is_empty(copy));

  // The target starts with a float buffer, which the assignment has to give up when the type turns
  // to text; otherwise the store would not be empty.
  Tensor assigned = Tensor::from_floats(2, 1, {1, 2});
  assigned = copy;
  EXPECT_EQ(assigned.dtype, DataType::STRING);
  EXPECT_TRUE(store_is_empty(assigned));
  EXPECT_EQ(assigned.str_data(), copy.str_data());
  // Self-assignment must not clear the target before reading the source, as they are the same
  // object.
  assigned = assigned;
  EXPECT_EQ(assigned.str_data().size(), 2u);
}

TEST(TensorMoveTest, MovedFromKeepsShapeButNoData) {
  Tensor source = Tensor::sparse_csr_f32(2, 4, {1}, {2}, {0, 1, 1}, 0.0f);
  const Tensor moved(std::move(source));
  EXPECT_EQ(moved.get(0, 2), 1.0);
  EXPECT_EQ(source.dtype, DataType::FLOAT32);  // NOLINT: reading the moved-from state is the point
  EXPECT_EQ(source.rows, 2);
  EXPECT_EQ(source.cols, 4);
  // Shape, type and layout stay as they were, but extras is null. The layout still says SPARSE_CSR
  // with no CSR arrays behind it, so a moved-from tensor has to be assigned again before its
  // elements are read.
  EXPECT_EQ(source.layout, TensorLayout::SPARSE_CSR);
  EXPECT_EQ(source.extras, nullptr);

  Tensor dense = Tensor::from_floats(3, 1, {1, 2, 3});
  Tensor target = Tensor::dense(DataType::INT8, 4, 4);  // its buffer must be freed
  target = std::move(dense);
  EXPECT_EQ(target.dtype, DataType::FLOAT32);
  EXPECT_EQ(target.rows, 3);
  EXPECT_EQ(target.store.kind, DenseOwnerKind::FLOAT_VECTOR);
  EXPECT_EQ(target.get(2, 0), 3.0);
  // Emptied so that the two destructors do not both free the same vector.
  EXPECT_TRUE(store_is_empty(dense));
  EXPECT_EQ(dense.rows, 3);

  Tensor scalar = Tensor::from_floats(1, 1, {8});
  Tensor scalar_target;
  scalar_target = std::move(scalar);
  EXPECT_EQ(scalar_target.layout, TensorLayout::SCALAR);
  EXPECT_EQ(scalar_target.get(0, 0), 8.0);
}

// Releasing the target first, as a plain move assignment may do, would destroy the source too,
// since both names refer to one object. Store and CSR data are tried separately because they are
// held in different members.
TEST(TensorMoveTest, SelfMoveKeepsData) {
  Tensor dense = Tensor::from_floats(2, 1, {4, 5});
  Tensor sparse = Tensor::sparse_csr_f32(1, 4, {6}, {1}, {0, 1}, 2.0f);
  Tensor& dense_alias = dense;
  Tensor& sparse_alias = sparse;
  dense = std::move(dense_alias);
  sparse = std::move(sparse_alias);
  EXPECT_EQ(dense.store.kind, DenseOwnerKind::FLOAT_VECTOR);
  EXPECT_EQ(dense.get(1, 0), 5.0);
  EXPECT_EQ(sparse.get(0, 1), 6.0);
  EXPECT_EQ(sparse.get(0, 0), 2.0);
}

// Every owner kind is freed by its own deleter (the sanitizer tree catches a mismatch or leak).
TEST(TensorStoreTest, ReleaseFreesEveryKindAndEmptiesTheStore) {
  std::vector<Tensor::DenseStore> stores(5);
  // An ARRAY store has no owner object: data came from new[] and is itself what gets freed.
  stores[1].data = new unsigned char[3];
  stores[1].nbytes = 3;
  stores[1].kind = DenseOwnerKind::ARRAY;
  // For the vector kinds, data points into a vector that was itself created with new, and owner is
  // that vector. Freeing has to go through owner with the matching element type; the elements
  // belong to the vector and go with it.
  auto* bytes = new std::vector<unsigned char>(5);
  stores[2] = {bytes->data(), 5, bytes, DenseOwnerKind::BYTE_VECTOR};
  auto* floats = new std::vector<float>(2);
  stores[3] = {floats->data(), 8, floats, DenseOwnerKind::FLOAT_VECTOR};
  auto* doubles = new std::vector<double>(3);
  stores[4] = {doubles->data(), 24, doubles, DenseOwnerKind::OTHER_VECTOR};
  for (Tensor::DenseStore& store : stores) {
    store.release();
    EXPECT_EQ(store.data, nullptr);
    EXPECT_EQ(store.nbytes, 0u);
    EXPECT_EQ(store.owner, nullptr);
    EXPECT_EQ(store.kind, DenseOwnerKind::NONE);
    store.release();  // releasing an empty store is harmless
  }

  Tensor t;
  t.dtype = DataType::FLOAT64;
  t.rows = 3;
  auto* owned = new std::vector<double>{1, 2, 3};
  // The tensor takes over the vector and frees it in its destructor, so the test must not delete
  // it.
  t.store = {owned->data(), 24, owned, DenseOwnerKind::OTHER_VECTOR};
  EXPECT_EQ(t.get(2, 0), 3.0);
  const Tensor copy(t);
  EXPECT_EQ(copy.store.kind, DenseOwnerKind::ARRAY);
  EXPECT_EQ(copy.get(1, 0), 2.0);
}

// The equal addresses show that one list serves tensors of different types and shapes, so a caller
// can ask a numeric tensor for its text without a null check.
TEST(TensorTest, StrDataOfNumericTensorIsOneSharedEmptyList) {
  const Tensor a = Tensor::dense(DataType::INT32, 2, 2);
  const Tensor b;
  EXPECT_TRUE(a.str_data().empty());
  EXPECT_EQ(&a.str_data(), &a.str_data());
  EXPECT_EQ(&a.str_data(), &b.str_data());
}

TEST(TensorTest, ElementSizes) {
  struct Case {
    DataType dtype;
    size_t size;
  };
  // Text, byte and time types count as one byte, as do the two values cast from bare numbers, so
  // the size is not 0 for any type listed here.
  const Case cases[] = {
      {DataType::UNSPECIFIED, 1}, {DataType::BOOL, 1},      {DataType::INT8, 1},
      {DataType::INT16, 2},       {DataType::INT32, 4},     {DataType::INT64, 8},
      {DataType::UINT8, 1},       {DataType::UINT16, 2},    {DataType::UINT32, 4},
      {DataType::UINT64, 8},      {DataType::FLOAT16, 2},   {DataType::FLOAT32, 4},
      {DataType::FLOAT64, 8},     {DataType::STRING, 1},    {DataType::BYTES, 1},
      {DataType::DATE, 1},        {DataType::TIMESTAMP, 1}, {DataType(40), 1},
      {DataType(255), 1}};
  for (const Case& c : cases) EXPECT_EQ(Tensor::elem_size(c.dtype), c.size) << int(c.dtype);
}

}  // namespace
}  // namespace tensor_test
