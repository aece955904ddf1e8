/*
 * Replays the cases stored in a model file against the model just built and throws
 * std::runtime_error at the first answer that fails a check, so later cases do not run.
 * run_verification and run_warmup take the same path: resolve_refs turns a case's references into
 * named tensors, CaseWork::run gets the prediction and a checking callback, and check_declared
 * compares types and widths. Verification goes on to compare values through check_output, under
 * one tolerance read before the first case. Nothing is kept from one case to the next.
 */
#include "runtime/loader/verification.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/data_type_name.h"
#include "runtime/loader/declared_width.h"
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

// Each bound is replaced on its own: a file that sets only rtol keeps atol at 1e-6. Presence is
// tested rather than the value, so an explicit 0 is kept as a strict bound and not mistaken for an
// absent field.
Tolerance read_tolerance(const zyvo::ModelVerification& verification) {
  Tolerance tolerance;
  if (!verification.has_tolerance()) return tolerance;
  const zyvo::NumericTolerance& numeric = verification.tolerance();
  if (numeric.has_atol()) tolerance.atol = scalar_as_double(scalar_val(numeric.atol()));
  if (numeric.has_rtol()) tolerance.rtol = scalar_as_double(scalar_val(numeric.rtol()));
  return tolerance;
}

// Prints six decimals, so a difference of 2e-7 shows as 0.000000 in a mismatch message even though
// it exceeded the tolerance.
std::string fixed(double value) {
  char text[512];  // "%f" of DBL_MAX needs 316 characters
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

std::string case_name(const char* kind, int index) {
  return std::string(kind) + " case " + std::to_string(index);
}

std::string case_prefix(int index, const std::string& name) {
  return case_name("verification", index) + ": output '" + name + "'";
}

bool is_text(DataType dtype) { return dtype == DataType::STRING || dtype == DataType::BYTES; }

// Whether an answer of `answered` type meets a declaration of `declared` type.
bool type_meets(DataType declared, DataType answered) {
  // Relies on the numeric order of DataType, with BOOL and BYTES as the two ends of the range that
  // is compared; a type numbered outside them would pass here unchecked.
  if (declared < DataType::BOOL || declared > DataType::BYTES) return true;
  return declared == answered || (is_text(declared) && is_text(answered));
}

// Refuses the first answered output whose type or width contradicts its declaration. `what`
// names the case ("verification case 0").
void check_declared(const std::string& what, const TensorMap& actual,
                    const std::vector<::zyvo::rt::OutputSpec>& declared) {
  for (const ::zyvo::rt::OutputSpec& spec : declared) {
    const auto found = actual.find(spec.name);
    // A declared output absent from the answer is no error here; run_verification reports a
    // missing output itself, and only when the case expects it.
    if (found == actual.end()) continue;
    const Tensor& answer = found->second;
    const std::string prefix = what + ": output '" + spec.name + "' answers ";
    if (!type_meets(spec.dtype, answer.dtype)) {
      throw std::runtime_error(prefix + std::string(data_type_name(answer.dtype)) +
                               "; the model declares " + std::string(data_type_name(spec.dtype)));
    }
    if (spec.shape.size() < 2) continue;
    // The width covers the dimensions after the first multiplied together: a declared 5 x 2 x 3
    // fixes 6 columns. The row count is not compared.
    const std::optional<int64_t> width = declared_width(spec.shape);
    if (!width || *width <= 0 || answer.cols == *width) continue;
    throw std::runtime_error(prefix + std::to_string(answer.cols) +
                             (answer.cols == 1 ? " column" : " columns") + "; the model declares " +
                             std::to_string(*width));
  }
}

// Compares one expected output with the actual one of the same name.
void check_output(int index, const std::string& name, const Tensor& expected_tensor,
                  const Tensor& actual_tensor, const Tolerance& tolerance) {
  // Both sides become FLOAT32 so that one loop over float pointers serves every numeric type.
  // FLOAT64 outputs are therefore compared at float precision.
  const Tensor expected = expected_tensor.to_float32();
  const Tensor actual = actual_tensor.to_float32();
  const int64_t expected_count = int64_t{expected.rows} * expected.cols;
  const int64_t actual_count = int64_t{actual.rows} * actual.cols;
  // Only the element counts must agree: a 1x3 answer meets a 3x1 expectation, and the elements are
  // then paired in stored order. The counts are multiplied in 64 bits, since rows times columns
  // can pass the 32-bit range.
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
    // fma rounds |e| * rtol + atol once. With the defaults and e = 100 the bound is 0.001 +
    // 0.000001 = 0.001001, so an answer of 100.0005 passes and 100.002 throws.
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
                      const CaseEntryMap& entries,
                      const std::vector<::zyvo::rt::OutputSpec>& declared, const CaseWork& work) {
  if (verification.cases_size() == 0) return;
  const Tolerance tolerance = read_tolerance(verification);
  const std::vector<std::string> all_outputs;
  for (int i = 0; i < verification.cases_size(); ++i) {
    const zyvo::VerificationCase& test_case = verification.cases(i);
    const TensorMap inputs = resolve_refs(entries, test_case.inputs());
    const TensorMap expected = resolve_refs(entries, test_case.expected_outputs());
    const auto predict = [&] { return model.predict_named_serial(inputs, all_outputs); };
    // The declaration check runs before the values are compared because check_output converts to
    // FLOAT32, where an INT64 answer to an INT32 declaration would look equal. The callbacks
    // capture this iteration's locals by reference, so they must not be used after it ends.
    work.run(case_name("verification", i), inputs, 1, predict, [&](const TensorMap& actual) {
      check_declared(case_name("verification", i), actual, declared);
      for (const auto& [name, expected_tensor] : expected) {
        if (expected_tensor.dtype == DataType::STRING) continue;
        const auto found = actual.find(name);
        if (found == actual.end()) {
          throw std::runtime_error(case_prefix(i, name) + " was not produced");
        }
        check_output(i, name, expected_tensor, found->second, tolerance);
      }
    });
  }
}

void run_warmup(const zyvo::RuntimeWarmup& warmup, const ModelBase& model,
                const CaseEntryMap& entries, const std::vector<::zyvo::rt::OutputSpec>& declared,
                const CaseWork& work) {
  const std::vector<std::string> all_outputs;
  for (int i = 0; i < warmup.cases_size(); ++i) {
    const zyvo::WarmupCase& warmup_case = warmup.cases(i);
    const TensorMap inputs = resolve_refs(entries, warmup_case.inputs());
    // A repeat of 0 or below gives 1 run, 20 gives 20 and 5000 gives 1000.
    const int runs = std::clamp(warmup_case.repeat(), 1, kMaxWarmupRuns);
    const std::string what = case_name("warm-up", i);
    // The inputs are resolved once and shared by all runs of the case. There are no expected
    // values here, so the callback checks types and widths only.
    work.run(
        what, inputs, runs, [&] { return model.predict_named_serial(inputs, all_outputs); },
        [&](const TensorMap& answer) { check_declared(what, answer, declared); });
  }
}

}  // namespace zyvo::rt::impl
