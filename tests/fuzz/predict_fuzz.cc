// libFuzzer target: request data a client controls, through every fixture model. The bytes are
//   0-1   the model, little-endian, modulo twice the number of fixture files: file pick / 2, loaded
//         with one thread when the pick is even, with a pool of two that splits from two rows on
//         when it is odd (a file that does not load makes the input a no-op)
//   2-3   the rows, little-endian, modulo kMaxRows + 1
//   then  one byte per declared input, in declaration order: bits 0-1 its width (declared, one
//         less, one more, declared), bits 2-7 its element type (below 40 the declared one, else
//         any of the fourteen a request decoder gives)
//   rest  the values, read round and round: numbers from a table of special values, a grid of
//         small ones or raw float bits; integers and other types from raw bytes; text as a
//         length byte and that many raw bytes (empty, and invalid UTF-8, included)
// Every call must give a result or a status with a message; every tensor of a result keeps the
// tensor invariants, and every output that follows the rows has exactly the request's rows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/plain_inputs.h"
#include "runtime/api/model.h"
#include "support/fixture_list.h"
#include "support/tensor_invariants.h"

namespace {

using zyvo::rt::DataType;
using zyvo::rt::InputSpec;
using zyvo::rt::Model;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr int kMaxRows = 300;

struct FixtureModel {
  std::string name;                      // the file's path below the fixture folder
  std::unique_ptr<Model> serial;         // one thread; null when the file does not load
  std::unique_ptr<Model> pooled;         // two threads, splitting from two rows on
  std::vector<std::string> row_outputs;  // the outputs that follow the rows
};

// The outputs that follow the rows: declared with -1 as their first dimension, and seen to come
// back with 2 and 3 rows when plain inputs of 2 and 3 rows go in. A declared shape alone would not
// do: it is metadata, and a constant copied to an output may declare -1 as well. A model that
// refuses every plain value has no output checked.
std::vector<std::string> row_outputs(const Model& model) {
  for (const float value : {0.5f, 1.0f, 0.0f}) {
    const auto two = model.predict(zyvo::rt::fuzzing::plain_inputs(model.inputs(), 2, value), {});
    const auto three = model.predict(zyvo::rt::fuzzing::plain_inputs(model.inputs(), 3, value), {});
    if (!two.ok() || !three.ok()) continue;
    std::vector<std::string> names;
    for (const zyvo::rt::OutputSpec& spec : model.outputs()) {
      if (spec.shape.empty() || spec.shape.front() != -1) continue;
      const auto a = two.value().find(spec.name);
      const auto b = three.value().find(spec.name);
      if (a != two.value().end() && b != three.value().end() && a->second.rows == 2 &&
          b->second.rows == 3) {
        names.push_back(spec.name);
      }
    }
    return names;
  }
  return {};
}

// Every encoded fixture model, in the order of their paths, each loaded twice; reports on standard
// error what loads and which declared outputs are left unchecked.
std::vector<FixtureModel> load_fixtures() {
  const std::filesystem::path root(ZYVO_FIXTURE_DIR);
  std::vector<std::string> names = zyvo::rt::testing::every_fixture();

  std::vector<FixtureModel> fixtures;
  size_t loaded = 0, checked = 0, declared = 0;
  for (std::string& name : names) {
    FixtureModel fixture;
    fixture.name = std::move(name);
    const std::string path = (root / (fixture.name + ".zyvo")).string();
    zyvo::rt::LoadOptions options;
    options.run_verification = false;  // a case that fails does not stop the graph from running
    options.run_warmup = false;
    options.n_threads = 1;
    auto serial = Model::load(path, options);
    options.n_threads = 2;
    options.min_rows_per_worker = 1;
    auto pooled = Model::load(path, options);
    if (serial.ok() && pooled.ok()) {
      fixture.serial = std::move(serial).value();
      fixture.pooled = std::move(pooled).value();
      fixture.row_outputs = row_outputs(*fixture.serial);
      ++loaded;
      checked += fixture.row_outputs.size();
      declared += fixture.serial->outputs().size();
      for (const auto& spec : fixture.serial->outputs()) {
        const auto& rows = fixture.row_outputs;
        if (std::find(rows.begin(), rows.end(), spec.name) == rows.end()) {
          std::fprintf(stderr, "predict_fuzz: %s: rows of output '%s' not checked\n",
                       fixture.name.c_str(), spec.name.c_str());
        }
      }
    } else {
      std::fprintf(stderr, "predict_fuzz: %s does not load: %s\n", fixture.name.c_str(),
                   (serial.ok() ? pooled : serial).message().c_str());
    }
    fixtures.push_back(std::move(fixture));
  }
  std::fprintf(stderr,
               "predict_fuzz: %zu fixture files, %zu load; rows checked on %zu of their %zu "
               "declared outputs\n",
               fixtures.size(), loaded, checked, declared);
  return fixtures;
}

const std::vector<FixtureModel>& fixtures() {
  static const std::vector<FixtureModel> all = load_fixtures();
  return all;
}

// The leading bytes in order; past the end, zeros.
class Header {
 public:
  Header(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  unsigned u16() {
    const unsigned low = byte();
    return low | unsigned{byte()} << 8;
  }
  size_t used() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Doubles that sit on the edges kernels get wrong: signed zeros and NaNs, infinities, huge and
// tiny magnitudes (float and double denormals among them), integers just past float's and int's
// exact range.
constexpr double kSpecials[] = {
    0.0,
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    1e30,
    -1e30,
    1.0,
    -1.0,
    0.5,
    2.0,
    3.0,
    0.1,
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    1e-40,
    std::numeric_limits<float>::min(),
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    std::numeric_limits<double>::denorm_min(),
    -1e-310,
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    16777217.0,
    2147483648.0,
    -2147483649.0,
    9007199254740993.0,
    1e15,
};

// The value bytes, read round and round; zeros when there are none.
class Values {
 public:
  Values(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() {
    if (size_ == 0) return 0;
    const uint8_t b = data_[pos_];
    pos_ = pos_ + 1 == size_ ? 0 : pos_ + 1;
    return b;
  }

  // A tag byte: below 64 a special value, below 192 (tag - 128) / 4 (-16 to 15.75), else the
  // float whose bits are the next four bytes.
  double number() {
    const uint8_t tag = byte();
    if (tag < 64) return kSpecials[tag % std::size(kSpecials)];
    if (tag < 192) return (tag - 128) / 4.0;
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{byte()} << (8 * i);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  std::string text() {
    std::string s(byte() % 32, '\0');
    for (char& c : s) c = static_cast<char>(byte());
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A double as float, out-of-range magnitudes as infinities of their sign.
float to_float(double d) {
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// The type a well-formed request gives the input: the declared one, or FLOAT32 when that is none a
// tensor can hold (unspecified, dates and times).
DataType declared_type(const InputSpec& spec) {
  const unsigned t = static_cast<unsigned>(spec.dtype);
  if (t >= static_cast<unsigned>(DataType::BOOL) && t <= static_cast<unsigned>(DataType::BYTES)) {
    return spec.dtype;
  }
  return DataType::FLOAT32;
}

// One input as its control byte asks, filled from `values`.
Tensor fuzzed_input(const InputSpec& spec, int rows, uint8_t control, Values& values) {
  constexpr int kWidthChange[] = {0, -1, 1, 0};
  const int cols =
      std::max(0, zyvo::rt::fuzzing::declared_columns(spec) + kWidthChange[control & 3]);
  const unsigned type = control >> 2;
  const DataType dtype =
      type < 40 ? declared_type(spec) : static_cast<DataType>(1 + (type - 40) % 14);
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);

  if (dtype == DataType::STRING) {
    std::vector<std::string> text(n);
    for (std::string& s : text) s = values.text();
    return Tensor::from_strings(rows, cols, std::move(text));
  }
  Tensor t = Tensor::dense(dtype, rows, cols);
  auto* out = static_cast<unsigned char*>(t.mutable_data());
  if (dtype == DataType::FLOAT32) {
    for (size_t i = 0; i < n; ++i) {
      const float f = to_float(values.number());
      std::memcpy(out + i * sizeof f, &f, sizeof f);
    }
  } else if (dtype == DataType::FLOAT64) {
    for (size_t i = 0; i < n; ++i) {
      const double d = values.number();
      std::memcpy(out + i * sizeof d, &d, sizeof d);
    }
  } else {
    const size_t bytes = n * Tensor::elem_size(dtype);
    for (size_t i = 0; i < bytes; ++i) out[i] = values.byte();
  }
  return t;
}

[[noreturn]] void fail(const FixtureModel& fixture, const std::string& what) {
  std::fprintf(stderr, "predict_fuzz: %s: %s\n", fixture.name.c_str(), what.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixtures();  // load once, before the first input is timed
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<FixtureModel>& all = fixtures();
  if (all.empty()) return 0;
  Header header(data, size);
  const unsigned pick = header.u16() % (2 * all.size());
  const FixtureModel& fixture = all[pick / 2];
  const Model* model = pick % 2 == 0 ? fixture.serial.get() : fixture.pooled.get();
  if (model == nullptr) return 0;
  const int rows = static_cast<int>(header.u16() % (kMaxRows + 1));
  std::vector<uint8_t> controls;
  for (size_t i = 0; i < model->inputs().size(); ++i) controls.push_back(header.byte());
  Values values(data + header.used(), size - header.used());

  TensorMap inputs;
  for (size_t i = 0; i < model->inputs().size(); ++i) {
    const InputSpec& spec = model->inputs()[i];
    inputs.insert_or_assign(spec.name, fuzzed_input(spec, rows, controls[i], values));
  }

  const auto result = model->predict(inputs, {});
  if (!result.ok()) {
    if (result.message().empty()) fail(fixture, "a failure without a message");
    return 0;
  }
  for (const auto& [name, tensor] : result.value()) {
    const std::string fault = zyvo::rt::testing::tensor_fault(tensor);
    if (!fault.empty()) fail(fixture, "output '" + name + "': " + fault);
  }
  for (const std::string& name : fixture.row_outputs) {
    const auto it = result.value().find(name);
    if (it == result.value().end()) {
      if (rows > 0) fail(fixture, "output '" + name + "' missing");  // no rows give no outputs
      continue;
    }
    if (it->second.rows != rows) {
      fail(fixture, "output '" + name + "' has " + std::to_string(it->second.rows) + " rows for " +
                        std::to_string(rows));
    }
  }
  return 0;
}
