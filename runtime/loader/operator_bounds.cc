/*
 * Judges an operator node while the model loads, from its attributes and its counts of inputs and
 * outputs. check_operator_bounds asks operator_bounds, which picks at most one check by domain and
 * operator name; the check answers with a Status, and a failed one becomes an exception that
 * carries the node's name. The checks keep no state between calls. Inside a check the order of the
 * tests matters, because the first condition that fails decides the message. An operator without a
 * check here passes.
 */
#include "runtime/loader/operator_bounds.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "runtime/loader/attribute_conversion.h"
#include "runtime/loader/load_limits.h"
#include "runtime/ops/operator_helpers.h"
#include "runtime/ops/text/regex_engine.h"

namespace zyvo::rt::impl {
namespace {

// Each check mirrors the conditions of its operator's function, in the operator's order, and
// returns the status that function would return on every run; OK when some run could pass.

Status hashing_vectorizer_bounds(const AttrMap& attrs) {
  const std::string what = "zyvo.text/HashingVectorizer";
  const int num_features = attr_i(attrs, "num_features", 262144);
  if (num_features < 1) {
    return op_error(
        what, "num_features reads as " + std::to_string(num_features) + ", and must be at least 1");
  }
  // The test above leaves num_features positive, so the cast cannot turn a negative count into a
  // huge one. The product is taken in 64 bits: the default 262144 gives 1048576 bytes a row, and
  // the largest int, 2147483647, gives 8589934588, which 32 bits could not hold.
  const uint64_t row_bytes = static_cast<uint64_t>(num_features) * sizeof(float);
  const uint64_t budget = LoadLimits::dense_form_budget();
  // A row of exactly the budget's size passes. The message spells out how the budget is made up,
  // so its text has to follow LoadLimits::dense_form_budget if that sum changes.
  if (row_bytes > budget) {
    return op_error(what, "num_features of " + std::to_string(num_features) +
                              " makes output rows of " + std::to_string(row_bytes) +
                              " bytes, more than the model's budget for dense forms (" +
                              std::to_string(budget) +
                              " bytes: 16 x the file's size + 1 MiB, and 256 MiB more)");
  }
  return Status();
}

// The fault RE2 finds in `pattern`, empty when it compiles.
std::string pattern_fault(const std::string& pattern) {
  std::string error;
  // The compiled pattern is dropped on return, since only its success matters. The error text is
  // returned only for a null result, because the callers take a non-empty string as a refusal.
  const std::unique_ptr<RegexPattern> compiled = RegexPattern::compile(pattern, &error);
  return compiled == nullptr ? error : std::string();
}

Status regex_replace_bounds(const AttrMap& attrs) {
  const std::string what = "zyvo.text/RegexReplace";
  const std::string pattern = attr_s(attrs, "pattern", "");
  // The default makes a missing attribute and an empty one alike: both get this message, before
  // anything is compiled.
  if (pattern.empty()) return op_error(what, "pattern is required");
  const std::string fault = pattern_fault(pattern);
  if (!fault.empty()) return op_error(what, "invalid pattern: " + fault);
  return Status();
}

// A run reports RE2's text alone; refused here, the pattern's fault is named as RegexReplace's is.
Status regex_tokenizer_bounds(const AttrMap& attrs) {
  // A node that leaves the pattern out is checked with the default, one or more white space
  // characters, so its absence is no error here as it is for RegexReplace.
  const std::string fault = pattern_fault(attr_s(attrs, "pattern", "\\s+"));
  if (!fault.empty()) return op_error("zyvo.text/RegexTokenizer", "invalid pattern: " + fault);
  return Status();
}

// The vectorizers read their tables from attributes only, never from an extra input.
Status vectorizer_bounds(const std::string& op, const AttrMap& attrs) {
  // operator_bounds sends here each zyvo.text operator it has not singled out, so names other than
  // the three below are expected and fall through to OK.
  const auto absent = [&](const char* name) { return attr_tensor(attrs, name).empty(); };
  if (op == "CountVectorizer" && absent("vocabulary")) {
    return op_error("CountVectorizer", "missing vocabulary");
  }
  if (op == "TfIdfTransformer" && absent("idf")) return op_error("TfIdfTransformer", "missing idf");
  if (op == "Word2Vec" && (absent("vocabulary") || absent("embeddings"))) {
    return op_error("Word2Vec", "missing vocabulary or embeddings");
  }
  return Status();
}

Status knn_bounds(const AttrMap& attrs, size_t n_outputs) {
  const std::string what = "zyvo.ml/KNN";
  // A reference counts when the attribute is found and its name is not empty. Whether that name
  // leads to a tensor is not looked at here.
  const auto named = [&](const char* name) {
    const AttrVal* a = attr_of_kind(attrs, name, AttrKind::TENSOR_REF);
    return a != nullptr && !a->tensor_ref.empty();
  };
  if (!named("train_features") || !named("train_targets")) {
    return op_error(what, "train_features and train_targets are required");
  }
  const bool regression = attr_s(attrs, "task", "classification") == "regression";
  // The class count is judged only when a classifier has a second output: n_classes 0 is refused
  // with two outputs but passes with one, or with task "regression". Any other task text counts as
  // classification.
  if (n_outputs >= 2 && !regression) {
    const int n_classes = attr_i(attrs, "n_classes", 2);
    if (n_classes < 1) {
      return op_error(what, "n_classes is " + std::to_string(n_classes) + ", expected at least 1");
    }
  }
  return Status();
}

Status knn_imputer_bounds(const AttrMap& attrs) {
  const AttrVal* ref = attr_of_kind(attrs, "train_features", AttrKind::TENSOR_REF);
  if (ref == nullptr || ref->tensor_ref.empty()) {
    return op_error("zyvo.feature/KNNImputer", "train_features is required");
  }
  return Status();
}

Status expression_bounds(const std::string& what, const AttrMap& attrs) {
  // Two things can be absent, the attribute and the expression it points to, and both give the
  // same message. Derive and Compute share this check, so `what` supplies the operator's name.
  const AttrVal* expr = attr_of_kind(attrs, "expr", AttrKind::EXPR);
  if (expr == nullptr || expr->expr == nullptr) return op_error(what, "missing 'expr' attribute");
  return Status();
}

// Two entries fix the shape's problems without the input: both inferred, one inferred beside a
// 0, or one negative without inference.
Status reshape_bounds(const AttrMap& attrs) {
  const std::string what = "zyvo.core/Reshape";
  const AttrVal* new_shape = attr_of_kind(attrs, "new_shape", AttrKind::INTS);
  // With fewer than two entries nothing is decided here and the node passes. Entries after the
  // second are not read.
  if (new_shape == nullptr || new_shape->ints.size() < 2) return Status();
  const int32_t rows = static_cast<int32_t>(new_shape->ints[0]);
  const int32_t cols = static_cast<int32_t>(new_shape->ints[1]);
  // The tests run from the most specific case to the general one: [-1, -1] stops here, [-1, 0] and
  // [0, -1] at the next test, [-2, 3] at the last. A 0 with nothing to infer, as in [0, 3],
  // passes.
  if (rows == -1 && cols == -1) {
    return op_error(what, "new_shape may infer only one dimension (-1)");
  }
  if ((rows == -1 && cols == 0) || (rows == 0 && cols == -1)) {
    return op_error(what, "cannot infer a dimension beside 0");
  }
  if (rows != -1 && cols != -1 && (rows < 0 || cols < 0)) {
    return op_error(
        what, "new shape [" + std::to_string(rows) + ", " + std::to_string(cols) + "] is negative");
  }
  return Status();
}

// Only the sections that get an output are cut, and each of those must not be negative.
Status split_bounds(const AttrMap& attrs, size_t n_outputs) {
  const AttrVal* sections = attr_of_kind(attrs, "sections", AttrKind::INTS);
  if (sections == nullptr) return Status();
  // The loop ends with the shorter of the two lists. Sections {2, -1} pass with one output, since
  // the second is never cut, and are refused with two, naming section 1.
  for (size_t k = 0; k < sections->ints.size() && k < n_outputs; ++k) {
    const int32_t w = static_cast<int32_t>(sections->ints[k]);
    if (w < 0) {
      return op_error("zyvo.core/Split",
                      "section " + std::to_string(k) + " is negative (" + std::to_string(w) + ")");
    }
  }
  return Status();
}

Status samme_vote_bounds(const AttrMap& attrs) {
  constexpr int64_t kMaxClasses = 1048576;  // the operator's own bound
  // The bound itself is allowed: 1048576 classes pass and 1048577 are refused.
  const int64_t classes = attr_i(attrs, "n_classes", 2);
  if (classes > kMaxClasses) {
    return op_error("zyvo.core/SAMMEVote", "n_classes " + std::to_string(classes) + " exceeds " +
                                               std::to_string(kMaxClasses));
  }
  return Status();
}

// A new check is added here. It needs the `runs` guard if its operator returns OK without inputs
// or outputs; without the guard, the load would refuse a node that no run would fail.
Status operator_bounds(const std::string& domain, const std::string& op, const AttrMap& attrs,
                       size_t n_inputs, size_t n_outputs) {
  // Operators that pass every run without inputs or outputs before reading anything.
  const bool runs = n_inputs > 0 && n_outputs > 0;
  if (domain == "zyvo.text") {
    // This check and RegexReplace's do not wait for `runs`, so a bad attribute is refused even on
    // a node that has no inputs or outputs.
    if (op == "HashingVectorizer") return hashing_vectorizer_bounds(attrs);
    if (op == "RegexReplace") return regex_replace_bounds(attrs);
    if (op == "RegexTokenizer" && runs) return regex_tokenizer_bounds(attrs);
    if (runs) return vectorizer_bounds(op, attrs);
  } else if (domain == "zyvo.ml") {
    if (op == "KNN" && runs) return knn_bounds(attrs, n_outputs);
  } else if (domain == "zyvo.feature") {
    if (op == "KNNImputer" && runs) return knn_imputer_bounds(attrs);
  } else if (domain == "zyvo.core") {
    if (op == "Derive") return expression_bounds("zyvo.core/Derive", attrs);
    if (op == "Reshape" && runs) return reshape_bounds(attrs);
    if (op == "Split" && runs) return split_bounds(attrs, n_outputs);
    if (op == "SAMMEVote" && runs) return samme_vote_bounds(attrs);
    // Here the missing inputs or outputs are themselves the fault, so the counts are tested
    // directly: one input with one output is refused, two inputs with one output pass.
    if (op == "SelectByPrimarySecondaryScore" && (n_inputs < 2 || n_outputs == 0)) {
      return op_error("zyvo.core/SelectByPrimarySecondaryScore",
                      "primary_scores and secondary_scores are required");
    }
  } else if (domain == "zyvo.functions") {
    if (op == "Compute") return expression_bounds("zyvo.functions/Compute", attrs);
  }
  return Status();
}

}  // namespace

void check_operator_bounds(const std::string& node_name, const std::string& domain,
                           const std::string& op, const AttrMap& attrs, size_t n_inputs,
                           size_t n_outputs) {
  // Only at this point does a Status become an exception; the checks above return theirs, which
  // keeps them comparable with the operator functions they mirror.
  const Status bounds = operator_bounds(domain, op, attrs, n_inputs, n_outputs);
  if (!bounds.ok()) {
    throw std::runtime_error("zyvo: node '" + node_name + "': " + bounds.message());
  }
}

}  // namespace zyvo::rt::impl
