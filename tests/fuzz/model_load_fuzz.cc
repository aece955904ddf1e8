// Arbitrary bytes as a model file: every input must load or fail with a status, and whatever
// loads must predict one row (or fail with a status) without a crash, hang or sanitizer report.
#include <cstddef>
#include <cstdint>

#include "fuzz/plain_inputs.h"
#include "runtime/api/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvo::rt::LoadOptions options;
  options.n_threads = 1;  // no pool threads per input
  options.run_verification = true;
  options.run_warmup = true;
  auto loaded = zyvo::rt::Model::load(data, size, options);
  if (!loaded.ok()) return 0;
  const zyvo::rt::Model& model = *loaded.value();

  // One row per declared input: text for STRING inputs, else as many numbers as it declares.
  const zyvo::rt::TensorMap inputs = zyvo::rt::fuzzing::plain_inputs(model.inputs(), 1, 0.5f);
  auto result = model.predict(inputs, {});
  (void)result;
  return 0;
}
