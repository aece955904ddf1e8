/*
 * Gathers named graph values side by side into one row-major matrix, and stores a model's result
 * block back under output names. The gathering cases draw on a store that mixes element types, a
 * sparse tensor, a constant and an enclosing scope, and compare type, shape, layout and elements
 * with rows written out by hand. Lookups that must fail are checked by their exact message. The
 * scattering cases run in float and double and read the stored tensors back through the same
 * store.
 */
#include "runtime/models/common/node_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/graph/value_store.h"
#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace node_io_test {
namespace {

using ::zyvo::rt::testing::elements_of;

// Copies the values as raw bytes, so V must be as wide as the element type named by `type`, and
// the list must hold rows * cols values; neither is checked here. An empty list skips the copy,
// since its data pointer may be null.
template <typename V>
Tensor tensor_of(DataType type, int rows, int cols, const std::vector<V>& values) {
  Tensor t = Tensor::dense(type, rows, cols);
  if (!values.empty()) std::memcpy(t.mutable_data(), values.data(), values.size() * sizeof(V));
  return t;
}

TEST(GatherSlotsTest, InputsSideBySideInNameOrder) {
  ValueStore store;
  store.values["a"] = tensor_of<float>(DataType::FLOAT32, 2, 3, {1, 2, 3, 4, 5, 6});
  store.values["b"] = tensor_of<float>(DataType::FLOAT32, 2, 2, {7, 8, 9, 10});
  store.values["d"] = tensor_of<double>(DataType::FLOAT64, 2, 1, {0.1, 0.2});
  store.values["i"] = tensor_of<int64_t>(DataType::INT64, 2, 1, {-3, 5});
  store.values["flag"] = tensor_of<uint8_t>(DataType::BOOL, 2, 1, {1, 0});
  // One stored element, 4.5 in column 1. The row offsets 0, 1, 1 give it to row 0 and leave row 1
  // empty, and -1 stands for the absent elements, so the rows read as -1, 4.5, -1 and -1, -1, -1.
  store.values["sparse"] = Tensor::sparse_csr_f32(2, 3, {4.5f}, {1}, {0, 1, 1}, -1.0f);
  ConstantMap constants;
  constants["k"] =
      std::make_shared<const Tensor>(tensor_of<float>(DataType::FLOAT32, 2, 1, {11, 12}));
  // The store is handed only a pointer, so the map must stay alive while values are looked up.
  store.constants = &constants;
  // Inputs from one more level out are found too.
  ValueStore inner(&store);
  // Same name as in the outer store but negated values: the nested case shows that the inner "a"
  // wins while "k" is still found through the outer store's constants.
  inner.values["a"] = tensor_of<float>(DataType::FLOAT32, 2, 3, {-1, -2, -3, -4, -5, -6});

  struct Case {
    const char* name;
    const ValueStore* store;
    std::vector<std::string> names;
    // The requested element type; UNSPECIFIED leaves the choice to the first input. `type` below
    // is what the result must then have.
    DataType want;
    DataType type;
    int cols;
    std::vector<double> values;
  };
  // The expected lists hold doubles and are compared exactly. 0.1f widened to double differs from
  // 0.1, so the plain literal would not match a narrowed value.
  const float d1 = 0.1f, d2 = 0.2f;  // FLOAT64 narrowed for a float result
  // Expected values run row by row across the inputs. For "a" and "b", row 0 is 1, 2, 3 followed
  // by 7, 8, and row 1 is 4, 5, 6 followed by 9, 10.
  const std::vector<Case> cases = {
      {"two floats",
       &store,
       {"a", "b"},
       DataType::FLOAT32,
       DataType::FLOAT32,
       5,
       {1, 2, 3, 7, 8, 4, 5, 6, 9, 10}},
      {"widened to double",
       &store,
       {"d", "b"},
       DataType::FLOAT64,
       DataType::FLOAT64,
       3,
       {0.1, 7, 8, 0.2, 9, 10}},
      {"narrowed to float", &store, {"d"}, DataType::FLOAT32, DataType::FLOAT32, 1, {d1, d2}},
      {"integers, booleans, sparse",
       &store,
       {"i", "flag", "sparse"},
       DataType::FLOAT32,
       DataType::FLOAT32,
       5,
       {-3, 1, -1, 4.5, -1, 5, 0, -1, -1, -1}},
      {"a name twice and a constant",
       &store,
       {"k", "b", "k"},
       DataType::FLOAT32,
       DataType::FLOAT32,
       4,
       {11, 7, 8, 11, 12, 9, 10, 12}},
      {"nested scope",
       &inner,
       {"a", "k"},
       DataType::FLOAT32,
       DataType::FLOAT32,
       4,
       {-1, -2, -3, 11, -4, -5, -6, 12}},
      {"no wish, first input double",
       &store,
       {"d", "b"},
       DataType::UNSPECIFIED,
       DataType::FLOAT64,
       3,
       {0.1, 7, 8, 0.2, 9, 10}},
      {"no wish, first input float",
       &store,
       {"b", "d"},
       DataType::UNSPECIFIED,
       DataType::FLOAT32,
       3,
       {7, 8, d1, 9, 10, d2}},
      {"no names", &store, {}, DataType::FLOAT32, DataType::FLOAT32, 0, {}},
      {"no names, double", &store, {}, DataType::FLOAT64, DataType::FLOAT64, 0, {}},
  };
  for (const Case& c : cases) {
    const Tensor result = gather_slots(*c.store, c.names, 2, c.want);
    EXPECT_EQ(result.dtype, c.type) << c.name;
    EXPECT_EQ(result.rows, 2) << c.name;
    EXPECT_EQ(result.cols, c.cols) << c.name;
    // Each case asks for two rows, so the result is DENSE even with a single column or none.
    EXPECT_EQ(result.layout, TensorLayout::DENSE) << c.name;
    EXPECT_EQ(elements_of(result), c.values) << c.name;
  }
}

TEST(GatherSlotsTest, RowCountsAndLayouts) {
  ValueStore store;
  store.values["tall"] = tensor_of<float>(DataType::FLOAT32, 3, 1, {1, 2, 3});
  store.values["one"] = Tensor(1, 1, 5.0f);
  store.values["empty"] = Tensor::dense(DataType::FLOAT32, 1, 0);
  // Only the first `rows` rows are read; 1 x 1 results are SCALAR.
  const Tensor scalar = gather_slots(store, {"tall"}, 1, DataType::FLOAT32);
  EXPECT_EQ(scalar.layout, TensorLayout::SCALAR);
  EXPECT_EQ(scalar.get(0, 0), 1.0);
  // The first input supplies 5 and "tall" only its first row, 1; both are float and are widened to
  // the requested double.
  const Tensor inline_input = gather_slots(store, {"one", "tall"}, 1, DataType::FLOAT64);
  EXPECT_EQ(elements_of(inline_input), (std::vector<double>{5, 1}));
  // Asking for no rows still reports the column count of the inputs.
  const Tensor none = gather_slots(store, {"tall"}, 0, DataType::FLOAT32);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.cols, 1);
  // An input without columns has nothing to read, whatever its row count.
  EXPECT_EQ(gather_slots(store, {"empty", "tall"}, 3, DataType::FLOAT32).cols, 1);

  struct Failure {
    std::vector<std::string> names;
    int rows;
    std::string message;
  };
  // An input may have more rows than requested but not fewer. With three rows wanted, "tall"
  // passes and the error names "one"; with four wanted, "tall" itself is short.
  const std::vector<Failure> failures = {
      {{"tall", "missing"}, 2, "zyvo: graph value 'missing' not found"},
      {{"tall", "one"}, 3, "zyvo: input 'one' has 1 rows, expected 3"},
      {{"tall"}, 4, "zyvo: input 'tall' has 3 rows, expected 4"},
  };
  for (const Failure& f : failures) {
    try {
      gather_slots(store, f.names, f.rows, DataType::FLOAT32);
      ADD_FAILURE() << "expected: " << f.message;
    } catch (const std::runtime_error& e) {
      // The message is a std::string, so this compares text and not pointers.
      EXPECT_EQ(e.what(), f.message);
    }
  }
}

template <typename T>
class ScatterOutputsTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ScatterOutputsTest, Precisions);

TYPED_TEST(ScatterOutputsTest, OneNameTakesTheBlockSeveralTakeColumns) {
  using T = TypeParam;
  // The element width selects the type tag that the stored tensors must carry.
  const DataType type = sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
  const std::vector<T> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 4 x 3
  struct Case {
    std::vector<std::string> names;
    std::vector<std::vector<double>> stored;  // per name; empty: nothing stored
    std::vector<int> cols;
  };
  // A single name receives the whole 4 x 3 block. With several names, name k receives column k, so
  // "y" gets 2, 5, 8, 11. With fewer names than columns the remaining column is dropped, and a
  // name beyond the last column gets nothing.
  const std::vector<Case> cases = {
      {{"all"}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, {3}},
      {{"x", "y", "z"}, {{1, 4, 7, 10}, {2, 5, 8, 11}, {3, 6, 9, 12}}, {1, 1, 1}},
      {{"x", "y"}, {{1, 4, 7, 10}, {2, 5, 8, 11}}, {1, 1}},
      {{"x", "y", "z", "w"}, {{1, 4, 7, 10}, {2, 5, 8, 11}, {3, 6, 9, 12}, {}}, {1, 1, 1, 0}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    ValueStore store;
    // The 2 x 2 shape matches no expected result, so a leftover tensor would show up in the row
    // count.
    store.values["x"] = Tensor(2, 2, 0.0f);  // replaced
    scatter_outputs(store, c.names, block.data(), 4, 3);
    for (size_t k = 0; k < c.names.size(); ++k) {
      const Tensor* t = store.find(c.names[k]);
      if (c.stored[k].empty()) {
        EXPECT_EQ(t, nullptr) << c.names[k];
        continue;
      }
      // Fatal on failure, because the pointer is dereferenced right after.
      ASSERT_NE(t, nullptr) << c.names[k];
      EXPECT_EQ(t->dtype, type);
      EXPECT_EQ(t->rows, 4);
      EXPECT_EQ(t->cols, c.cols[k]);
      EXPECT_EQ(elements_of(*t), c.stored[k]) << c.names[k];
    }
  }
  // A block of one row and two columns splits into two 1 x 1 tensors, which must take the SCALAR
  // layout as gathered ones do.
  ValueStore store;
  scatter_outputs(store, {"a", "b"}, block.data(), 1, 2);
  EXPECT_EQ(store.get("a").layout, TensorLayout::SCALAR);
  EXPECT_EQ(store.get("b").get(0, 0), 2.0);
}

}  // namespace
}  // namespace node_io_test
}  // namespace zyvo::rt::impl
