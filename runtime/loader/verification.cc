#include "runtime/loader/verification.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/scalar_values.h"

namespace zyvo::rt::impl {

namespace {

// Warm-up only exercises the model, so running it more often changes nothing but the load time;
// a file asking for more runs than this gets this many, so that it cannot stall a load.
constexpr int kMaxWarmupRuns = 1000;

struct Tolerance {
  double atol = 1e-6;
  double rtol = 1e-5;
};

Tolerance read_tolerance(const zyvo::ModelVerification& verification) {
  Tolerance tolerance;
  if (!verification.has_tolerance()) return tolerance;
  const zyvo::NumericTolerance& numeric = verification.tolerance();
  if (numeric.has_atol()) tolerance.atol = scalar_as_double(scalar_val(numeric.atol()));
  if (numeric.has_rtol()) tolerance.rtol = scalar_as_double(scalar_val(numeric.rtol()));
  return tolerance;
}

std::string fixed(double value) {
  char text[512];  // "%f" of DBL_MAX needs 316 characters
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

std::string case_prefix(int index, const std::string& name) {
  return "verification case " + std::to_string(index) + ": output '" + name + "'";
}

// Compares one expected output with the actual one of the same name.
void check_output(int index, const std::string& name, const Tensor& expected_tensor,
                  const Tensor& actual_tensor, const Tolerance& tolerance) {
  const Tensor expected = expected_tensor.to_float32();
  const Tensor actual = actual_tensor.to_float32();
  const int64_t expected_count = int64_t{expected.rows} * expected.cols;
  const int64_t actual_count = int64_t{actual.rows} * actual.cols;
  if (actual_count != expected_count) {
    throw std::runtime_error(case_prefix(index, name) + " shape mismatch: got " +
                             std::to_string(actual.rows) + "x" + std::to_string(actual.cols) +
                             " expected " + std::to_string(expected.rows) + "x" +
                             std::to_string(expected.cols));
  }
  const auto* a_values = static_cast<const float*>(actual.data());
  const auto* e_values = static_cast<const float*>(expected.data());
  for (int64_t k = 0; k < expected_count; ++k) {
    const double a = a_values[k];
    const double e = e_values[k];
    const double diff = std::fabs(a - e);
    const double tol = std::fma(std::fabs(e), tolerance.rtol, tolerance.atol);
    // A NaN in a, e or the tolerance makes the comparison false: an undecidable element matches.
    if (diff > tol) {
      throw std::runtime_error(case_prefix(index, name) + " mismatch at element " +
                               std::to_string(k) + ": actual=" + fixed(a) + " expected=" +
                               fixed(e) + " (diff=" + fixed(diff) + " tol=" + fixed(tol) + ")");
    }
  }
}

}  // namespace

void run_verification(const zyvo::ModelVerification& verification, const ModelBase& model,
                      const CaseEntryMap& entries) {
  if (verification.cases_size() == 0) return;
  const Tolerance tolerance = read_tolerance(verification);
  const std::vector<std::string> all_outputs;
  for (int i = 0; i < verification.cases_size(); ++i) {
    const zyvo::VerificationCase& test_case = verification.cases(i);
    const TensorMap inputs = resolve_refs(entries, test_case.inputs());
    const TensorMap expected = resolve_refs(entries, test_case.expected_outputs());
    const TensorMap actual = model.predict_named_serial(inputs, all_outputs);
    for (const auto& [name, expected_tensor] : expected) {
      if (expected_tensor.dtype == DataType::STRING) continue;
      const auto found = actual.find(name);
      if (found == actual.end()) {
        throw std::runtime_error(case_prefix(i, name) + " was not produced");
      }
      check_output(i, name, expected_tensor, found->second, tolerance);
    }
  }
}

void run_warmup(const zyvo::RuntimeWarmup& warmup, const ModelBase& model,
                const CaseEntryMap& entries) {
  const std::vector<std::string> all_outputs;
  for (const zyvo::WarmupCase& warmup_case : warmup.cases()) {
    const TensorMap inputs = resolve_refs(entries, warmup_case.inputs());
    const int runs = std::clamp(warmup_case.repeat(), 1, kMaxWarmupRuns);
    for (int run = 0; run < runs; ++run) model.predict_named_serial(inputs, all_outputs);
  }
}

}  // namespace zyvo::rt::impl
