// Arbitrary bytes as a model file: every input must load or fail with a status, and whatever
// loads must predict one row (or fail with a status) without a crash, hang or sanitizer report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/api/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;  // no pool threads per input
  options.run_verification = true;
  options.run_warmup = true;
  auto loaded = zyvo::rt::Model::load(data, size, options);
  if (!loaded.ok()) return 0;
  const zyvo::rt::Model& model = *loaded.value();

  // One row per declared input: text for STRING inputs, else as many numbers as the declared
  // width asks (at most 64 columns).
  zyvo::rt::TensorMap inputs;
  for (const auto& spec : model.inputs()) {
    // Both factors stay at most 64, so a huge declared dimension cannot overflow the product.
    int64_t cols = 1;
    for (size_t k = 1; k < spec.shape.size(); ++k) {
      if (spec.shape[k] > 0) {
        cols = std::min<int64_t>(64, cols * std::min<int64_t>(spec.shape[k], 64));
      }
    }
    zyvo::rt::Tensor tensor(1, static_cast<int>(cols), 0.5f);
    if (spec.dtype == zyvo::rt::DataType::STRING) {
      tensor = zyvo::rt::Tensor();
      tensor.dtype = zyvo::rt::DataType::STRING;
      tensor.rows = 1;
      tensor.cols = static_cast<int>(cols);
      tensor.extras = std::make_unique<zyvo::rt::Tensor::Extras>();
      tensor.extras->strings.assign(static_cast<size_t>(cols), "a");
    }
    inputs.insert_or_assign(spec.name, std::move(tensor));
  }
  auto result = model.predict(inputs, {});
  (void)result;
  return 0;
}
