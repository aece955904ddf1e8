// The defaults of the executable-model interface: the double and serial flat operations, and
// the named operations laid over the flat ones.
#include "runtime/graph/model_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tensor_builders.h"

namespace zyvo::rt::impl {
namespace model_base_test {
namespace {

using ::zyvo::rt::testing::elements_of;

// NONE is what last() gives until a flat operation has run, so a model that was never reached can
// be told from one that was.
enum class Call { NONE, FLOAT, FLOAT_SERIAL, DOUBLE, DOUBLE_SERIAL };

// A flat model whose output row j is input column j (zero past the inputs) plus `bias`; it
// remembers which flat operation ran last. Only the float predict is required; the double one
// records itself and then runs the base default.
class EchoModel : public ModelBase {
 public:
  EchoModel(int inputs, int outputs, DataType precision = DataType::FLOAT32, float bias = 0.0f)
      : inputs_(inputs), outputs_(outputs), precision_(precision), bias_(bias) {}

  int num_inputs() const override { return inputs_; }
  int num_outputs() const override { return outputs_; }
  DataType dtype() const override { return precision_; }

  void predict(const float* X, int rows, float* out) const override {
    record(Call::FLOAT);
    echo(X, rows, out);
  }
  void predict_serial(const float* X, int rows, float* out) const override {
    record(Call::FLOAT_SERIAL);
    echo(X, rows, out);
  }
  // Echoes the doubles directly, without a pass through float, so 16777217 comes back whole where
  // float would round it.
  void predict(const double* X, int rows, double* out) const override {
    record(Call::DOUBLE);
    echo(X, rows, out);
  }
  void predict_serial(const double* X, int rows, double* out) const override {
    record(Call::DOUBLE_SERIAL);
    echo(X, rows, out);
  }

  Call last() const { return last_.load(); }
  int calls() const { return calls_.load(); }

 private:
  // X and out are row-major with different row widths: inputs_ values per row are read and
  // outputs_ values per row are written. With 1 input and 2 outputs, row 1 reads X[1] and writes
  // out[2] and out[3].
  template <typename T>
  void echo(const T* X, int rows, T* out) const {
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < outputs_; ++j) {
        // The test on j keeps an extra output column from reading the next row's first value, or
        // past the buffer on the last row. Such a column holds just the bias.
        out[r * outputs_ + j] = (j < inputs_ ? X[r * inputs_ + j] : T(0)) + T(bias_);
      }
    }
  }
  // The two stores are separate atomic steps, so last() and calls() agree once the flat operation
  // has returned, not necessarily while it runs.
  void record(Call call) const {
    last_.store(call);
    calls_.fetch_add(1);
  }

  int inputs_;
  int outputs_;
  DataType precision_;
  float bias_;
  // Mutable because the predict operations are const and still have to leave a record.
  mutable std::atomic<Call> last_{Call::NONE};
  mutable std::atomic<int> calls_{0};
};

// A model that supplies only the required float predict: out = 0.1 * x per value.
class TenthModel : public ModelBase {
 public:
  using ModelBase::predict;
  using ModelBase::predict_serial;
  int num_inputs() const override { return 2; }
  int num_outputs() const override { return 2; }
  // This override hides the inherited predict overloads, and the using declaration brings the
  // double one back. Without it, a call with double pointers on a TenthModel would not compile.
  void predict(const float* X, int rows, float* out) const override {
    for (int i = 0; i < rows * 2; ++i) out[i] = X[i] * 0.1f;
  }
};

// The values are listed row by row, rows * cols of them, and are moved into the tensor.
Tensor floats(int rows, int cols, std::vector<float> values) {
  return Tensor::from_floats(rows, cols, std::move(values));
}

// TenthModel has no double operation, so both calls reach the base defaults. The expected value is
// computed by the same route: narrow to float, multiply in float, widen. That makes exact
// comparison valid. 3.0000000001 narrows to exactly 3.0f, because floats near 3 are about 2.4e-7
// apart.
TEST(ModelBaseDefaults, DoublePredictNarrowsAndWidensTheFloatResult) {
  const TenthModel model;
  const std::vector<double> X = {1.0, 2.5, 1e-3, 3.0000000001};
  for (bool serial : {false, true}) {
    // No expected result is -1, so an element the default failed to write would show.
    std::vector<double> out(4, -1.0);
    if (serial) {
      model.predict_serial(X.data(), 2, out.data());
    } else {
      model.predict(X.data(), 2, out.data());
    }
    for (size_t i = 0; i < X.size(); ++i) {
      EXPECT_EQ(out[i], static_cast<double>(static_cast<float>(X[i]) * 0.1f)) << i;
    }
  }
}

// predict_serial is not overridden here, so the base default runs. The inputs are all non-zero, so
// a default that wrote nothing would leave zeros and differ from plain.
TEST(ModelBaseDefaults, FloatSerialComputesWhatPredictComputes) {
  const TenthModel model;
  const std::vector<float> X = {1, 2, 3, 4, 5, 6};
  std::vector<float> plain(6), serial(6);
  model.predict(X.data(), 3, plain.data());
  model.predict_serial(X.data(), 3, serial.data());
  EXPECT_EQ(plain, serial);
}

// A map without tensors and a tensor without rows count as the same thing. The second has the
// width the model expects, so its row count alone makes it empty.
TEST(ModelBaseDefaults, EmptyInputsGiveEmptyResultWithoutRunningTheModel) {
  const EchoModel model(2, 1);
  TensorMap empty;
  TensorMap zero_rows;
  zero_rows["x"] = Tensor::dense(DataType::FLOAT32, 0, 2);
  for (TensorMap* inputs : {&empty, &zero_rows}) {
    EXPECT_TRUE(model.predict_named(*inputs, {}).empty());
    EXPECT_TRUE(model.predict_named_serial(*inputs, {}).empty());
  }
  // Covers all four calls above: an early return must come before any flat operation, not just
  // drop its result.
  EXPECT_EQ(model.calls(), 0);
}

TEST(ModelBaseDefaults, RequestedNamesFilterTheSingleOutput) {
  struct Case {
    std::vector<std::string> names;
    bool has_output;
  };
  // An empty list means no filter. Otherwise the output is kept if its exact, case-sensitive name
  // is among those requested, and unknown names are ignored without an error.
  const Case cases[] = {{{}, true},
                        {{"output"}, true},
                        {{"a", "output", "b"}, true},
                        {{"a"}, false},
                        {{"Output"}, false}};
  const EchoModel model(1, 1);
  TensorMap inputs;
  inputs["x"] = floats(2, 1, {1, 2});
  for (const Case& c : cases) {
    const TensorMap out = model.predict_named(inputs, c.names);
    // The size check also shows that unmatched names such as "a" add no entries of their own.
    EXPECT_EQ(out.size(), c.has_output ? 1u : 0u) << ::testing::PrintToString(c.names);
    EXPECT_EQ(out.count("output"), c.has_output ? 1u : 0u);
  }
}

TEST(ModelBaseDefaults, PrecisionFollowsDtypeAndSerialFlagPicksTheFlatOperation) {
  struct Case {
    DataType precision;
    bool serial;
    Call expected_call;
    DataType expected_dtype;
    DenseOwnerKind expected_owner;
  };
  // The model's dtype alone selects the path: FLOAT64 runs the double operation, while FLOAT32 and
  // INT64 run the float one. The input tensor is INT64 in every case, so its own type has no say
  // in the output's.
  const Case cases[] = {
      {DataType::FLOAT32, false, Call::FLOAT, DataType::FLOAT32, DenseOwnerKind::FLOAT_VECTOR},
      {DataType::FLOAT32, true, Call::FLOAT_SERIAL, DataType::FLOAT32,
       DenseOwnerKind::FLOAT_VECTOR},
      {DataType::INT64, false, Call::FLOAT, DataType::FLOAT32, DenseOwnerKind::FLOAT_VECTOR},
      {DataType::FLOAT64, false, Call::DOUBLE, DataType::FLOAT64, DenseOwnerKind::OTHER_VECTOR},
      {DataType::FLOAT64, true, Call::DOUBLE_SERIAL, DataType::FLOAT64,
       DenseOwnerKind::OTHER_VECTOR},
  };
  // 16777217 survives only in double precision.
  TensorMap inputs;
  inputs["x"] = Tensor::from_raw(DataType::INT64, 2, 1, [] {
    const int64_t values[2] = {16777217, -3};
    std::vector<unsigned char> bytes(sizeof(values));
    std::memcpy(bytes.data(), values, sizeof(values));
    return bytes;
  }());
  for (const Case& c : cases) {
    // A new model per case means last() can only reflect this case's call. Two outputs by two rows
    // give four values, which keeps the result dense rather than inline.
    const EchoModel model(1, 2, c.precision);
    const TensorMap out =
        c.serial ? model.predict_named_serial(inputs, {}) : model.predict_named(inputs, {});
    const Tensor& y = out.at("output");
    EXPECT_EQ(model.last(), c.expected_call);
    EXPECT_EQ(y.dtype, c.expected_dtype);
    EXPECT_EQ(y.layout, TensorLayout::DENSE);
    EXPECT_EQ(y.store.kind, c.expected_owner);
    // Floats from 2^24 upward are 2 apart, so 16777217 lies midway between 16777216 and 16777218
    // and rounds to the even neighbour, 16777216. The other values are exact in both types.
    const double first = c.expected_dtype == DataType::FLOAT64 ? 16777217.0 : 16777216.0;
    EXPECT_EQ(elements_of(y), (std::vector<double>{first, 0, -3, 0}));
  }
}

// A 1x1 result is stored as a scalar instead of in a dense buffer, in either precision. The bias
// makes the expected 2 + 0.5 differ from the input, and 2.5 is exact in float and double.
TEST(ModelBaseDefaults, OneRowOneValueIsInline) {
  for (DataType precision : {DataType::FLOAT32, DataType::FLOAT64}) {
    const EchoModel model(1, 1, precision, 0.5f);
    TensorMap inputs;
    inputs["x"] = floats(1, 1, {2});
    const TensorMap out = model.predict_named(inputs, {});
    const Tensor& y = out.at("output");
    EXPECT_EQ(y.layout, TensorLayout::SCALAR);
    EXPECT_EQ(y.rows, 1);
    EXPECT_EQ(y.cols, 1);
    EXPECT_EQ(y.get(0, 0), 2.5);
  }
}

TEST(ModelBaseDefaults, SeveralTensorsAreLaidOutInNameOrder) {
  const EchoModel model(6, 6);
  // Both insertion orders: "b" must come after "a" whatever the map's order.
  for (bool b_first : {true, false}) {
    TensorMap inputs;
    // The later assignment to "b" replaces this tensor with equal data, so the two passes differ
    // only in which name entered the map first.
    if (b_first) inputs["b"] = floats(2, 3, {3, 4, 5, 13, 14, 15});
    inputs["a"] = floats(2, 2, {1, 2, 11, 12});
    inputs["b"] = floats(2, 3, {3, 4, 5, 13, 14, 15});
    const TensorMap out = model.predict_named(inputs, {});
    // In each row "a" fills columns 0 and 1 and "b" columns 2 to 4. The sixth model input has no
    // source and must be zero: several tensors may supply fewer columns than the model expects.
    EXPECT_EQ(elements_of(out.at("output")),
              (std::vector<double>{1, 2, 3, 4, 5, 0, 11, 12, 13, 14, 15, 0}))
        << (b_first ? "b inserted first" : "a inserted first");
  }
}

// "m" comes first by name and has 2 rows, so the batch has 2 rows and the 30 in the third row of
// "z" is left out, even when "z" was inserted first.
TEST(ModelBaseDefaults, RowCountComesFromTheFirstNameAndLongerInputsGiveTheirFirstRows) {
  const EchoModel model(2, 2);
  for (bool z_first : {true, false}) {
    TensorMap inputs;
    if (z_first) inputs["z"] = floats(3, 1, {10, 20, 30});
    inputs["m"] = floats(2, 1, {1, 2});
    inputs["z"] = floats(3, 1, {10, 20, 30});
    const TensorMap out = model.predict_named(inputs, {});
    const Tensor& y = out.at("output");
    EXPECT_EQ(y.rows, 2);
    EXPECT_EQ(elements_of(y), (std::vector<double>{1, 10, 2, 20}))
        << (z_first ? "z inserted first" : "m inserted first");
  }
}

TEST(ModelBaseDefaults, UndersizedOrOversizedInputsAreRefused) {
  struct Case {
    const char* what;
    int model_inputs;
    TensorMap inputs;
    std::string message;
  };
  std::vector<Case> cases;
  // A lone tensor must be wide enough by itself; it is not padded with zeros as a set of several
  // tensors is.
  cases.push_back(
      {"single tensor too narrow", 3, {}, "predict: input has 2 features, model expects 3"});
  cases.back().inputs["x"] = floats(2, 2, {1, 2, 3, 4});
  // The widths add up to the 2 expected features, so the row count is the only cause: "a" sets 2
  // rows and "b" has 1.
  cases.push_back({"later tensor too short", 2, {}, "predict: input 'b' has 1 rows, needs 2"});
  cases.back().inputs["a"] = floats(2, 1, {1, 2});
  cases.back().inputs["b"] = floats(1, 1, {3});
  // The widths are summed over the tensors: 4 + 3 = 7 exceeds 6, though each would fit alone.
  cases.push_back(
      {"columns beyond the model", 6, {}, "predict: inputs have 7 features, model expects 6"});
  cases.back().inputs["a"] = floats(1, 4, {1, 2, 3, 4});
  cases.back().inputs["b"] = floats(1, 3, {5, 6, 7});
  for (const Case& c : cases) {
    for (DataType precision : {DataType::FLOAT32, DataType::FLOAT64}) {
      const EchoModel model(c.model_inputs, 1, precision);
      try {
        model.predict_named(c.inputs, {});
        ADD_FAILURE() << c.what << ": no exception";
      } catch (const std::runtime_error& e) {
        // The message is a std::string, so this compares text and not pointers.
        EXPECT_EQ(e.what(), c.message) << c.what;
      }
      // The refusal has to come before the flat operation, which would otherwise read a wrongly
      // filled buffer.
      EXPECT_EQ(model.calls(), 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace model_base_test
}  // namespace zyvo::rt::impl
