/*
 * Converts an SVM body in two steps. read_header takes the counts, scalars and precision from the
 * body without copying any tensor values, and build then reads the lists in that precision, calls
 * the factory and bounds the scratch memory. The order matters because the precision selects the
 * instantiation of build. Linear and kernel bodies share the same header and factories, with the
 * lists of the unused form left empty.
 */
#include "runtime/loader/bodies/svm_conversion.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/loader/scalar_values.h"
#include "runtime/models/common/post_transform.h"
#include "runtime/models/svm/svm_node.h"

namespace zyvo::rt::impl {
namespace {

// A file value without a case of its own is not an error: it gives LINEAR.
KernelType kernel_from_file(int value) {
  switch (value) {
    case zyvo::KernelSVM::POLY:
      return KernelType::POLY;
    case zyvo::KernelSVM::RBF:
      return KernelType::RBF;
    case zyvo::KernelSVM::SIGMOID:
      return KernelType::SIGMOID;
    default:
      return KernelType::LINEAR;
  }
}

// A shape entry as the 32-bit count the format defines; check_svm_model refuses negatives.
int shape_entry(const zyvo::Tensor& tensor, int i) {
  // An entry of 2^31 turns into -2^31 here and so falls under that refusal.
  return static_cast<int32_t>(tensor.type().shape(i));
}

// The counts and scalars read from the body before any list.
struct SVMHeader {
  // These defaults hold wherever the body leaves a field out or a tensor does not resolve or has
  // an unexpected rank.
  SVMKind kind = SVMKind::LINEAR;
  KernelType kernel = KernelType::LINEAR;
  double gamma = 1.0;
  int degree = 3;
  double coef0 = 0.0;
  int n_sv = 0;
  int n_features = 0;
  // Stays 1 for linear coefficients of rank 1 and for dual coefficients that are not of rank 2.
  int n_outputs = 1;
  PostTransform post_transform = PostTransform::IDENTITY;
  std::vector<int> n_support;
  bool use_double = false;
};

// Refuses per-call scratch that a short file could make huge: the score row and the kernel row
// (the pair matrix is checked before the model is built). Neither is held, so nothing is charged.
void admit_scratch(const std::string& node_name, const SVMNode::Impl& impl, int n_sv,
                   size_t elem_bytes) {
  const std::string what = "svm node '" + node_name + "'";
  // The output count comes from the built model, not from the header. Passing the full element
  // count as the last argument leaves nothing to charge, so just the size of the row is bounded.
  LoadLimits::admit_tensor(what + " scores", 1, impl.n_outputs(), elem_bytes,
                           static_cast<uint64_t>(impl.n_outputs()));
  LoadLimits::admit_tensor(what + " kernel row", 1, n_sv, elem_bytes, static_cast<uint64_t>(n_sv));
}

template <typename T>
std::unique_ptr<SVMNode> build(const zyvo::Node& node, const SVMHeader& h,
                               const DenseEntryMap& tensors) {
  const zyvo::SVM& body = node.svm();
  std::vector<T> coefficients, intercept, support_vectors, dual_coef, prob_a, prob_b;
  // If neither form is set, the lists all stay empty and the factory receives the header's default
  // counts.
  if (body.has_linear()) {
    const zyvo::LinearSVM& linear = body.linear();
    coefficients = required_values<T>(linear.coefficients(), tensors);
    intercept = optional_values<T>(linear.intercept(), tensors);
  } else if (body.has_kernel()) {
    const zyvo::KernelSVM& kernel = body.kernel();
    support_vectors = required_values<T>(kernel.support_vectors(), tensors);
    dual_coef = required_values<T>(kernel.dual_coefficients(), tensors);
    intercept = optional_values<T>(kernel.intercept(), tensors);
    prob_a = optional_values<T>(kernel.prob_a(), tensors);
    prob_b = optional_values<T>(kernel.prob_b(), tensors);
  }
  // prob_a has to be tested here, before it is moved into the factory. With 4 support counts and a
  // non-empty prob_a, the matrix is 4 x 4 doubles, or 128 bytes. Two classes or fewer, or an empty
  // prob_a, give 0 and skip the check.
  const int64_t pair_classes =
      h.n_support.size() > 2 && !prob_a.empty() ? static_cast<int64_t>(h.n_support.size()) : 0;
  // The pair matrix is checked before the model, whose own checks walk n_support.
  if (pair_classes > 0) {
    LoadLimits::admit_tensor("svm node '" + node.name() + "' class-pair matrix", pair_classes,
                             pair_classes, sizeof(double),
                             static_cast<uint64_t>(pair_classes * pair_classes));
  }
  std::unique_ptr<SVMNode> result;
  // The try block covers the factory call alone. Errors from reading the lists above leave this
  // function as they were thrown.
  try {
    if constexpr (sizeof(T) == 8) {
      result =
          make_svm_node_f64(h.kind, h.kernel, std::move(coefficients), std::move(intercept),
                            std::move(support_vectors), std::move(dual_coef), h.gamma, h.degree,
                            h.coef0, h.n_sv, h.n_features, h.n_outputs, h.post_transform,
                            std::move(prob_a), std::move(prob_b), h.n_support);
    } else {
      result = make_svm_node(h.kind, h.kernel, std::move(coefficients), std::move(intercept),
                             std::move(support_vectors), std::move(dual_coef), h.gamma, h.degree,
                             h.coef0, h.n_sv, h.n_features, h.n_outputs, h.post_transform,
                             std::move(prob_a), std::move(prob_b), h.n_support);
    }
  } catch (const std::runtime_error& e) {
    // "zyvo: svm ..." becomes "zyvo: svm node '<name>': ...".
    const std::string message = e.what();
    const std::string prefix = "zyvo: svm ";
    // A starts-with test; a message with another beginning is rethrown with its original type and
    // text.
    if (message.rfind(prefix, 0) != 0) throw;
    throw std::runtime_error("zyvo: svm node '" + node.name() +
                             "': " + message.substr(prefix.size()));
  }
  // Runs after the factory because it needs the built model, and because a negative n_sv has been
  // refused by then. Cast to uint64_t, a negative count would become a huge one.
  admit_scratch(node.name(), result->impl(), h.n_sv, sizeof(T));
  return result;
}

SVMHeader read_header(const zyvo::SVM& body, const DenseEntryMap& tensors) {
  SVMHeader h;
  h.post_transform = post_transform_from_file(body.post_transform());
  // The tensor whose element type sets the precision: the coefficients of a linear body or the
  // support vectors of a kernel body. Dual coefficients and intercepts have no say in it.
  const zyvo::Tensor* deciding = nullptr;
  if (body.has_linear()) {
    deciding = unwrap_tv(body.linear().coefficients(), tensors);
    if (deciding != nullptr) {
      const int rank = deciding->type().shape_size();
      // A shape of [10] is one output over 10 features, and [3, 10] is 3 outputs over 10 features.
      // Other ranks leave the defaults of 1 output and 0 features.
      if (rank == 1) {
        h.n_features = shape_entry(*deciding, 0);
      } else if (rank == 2) {
        h.n_outputs = shape_entry(*deciding, 0);
        h.n_features = shape_entry(*deciding, 1);
      }
    }
  } else if (body.has_kernel()) {
    const zyvo::KernelSVM& kernel = body.kernel();
    h.kind = SVMKind::KERNEL;
    h.kernel = kernel_from_file(kernel.kernel_type());
    // The presence tests matter: an absent scalar keeps the header's default, while one written as
    // 0 is taken as 0.
    if (kernel.has_gamma()) h.gamma = scalar_as_double(scalar_val(kernel.gamma()));
    if (kernel.has_degree()) h.degree = kernel.degree();
    if (kernel.has_coef0()) h.coef0 = scalar_as_double(scalar_val(kernel.coef0()));
    deciding = unwrap_tv(kernel.support_vectors(), tensors);
    if (deciding != nullptr && deciding->type().shape_size() == 2) {
      h.n_sv = shape_entry(*deciding, 0);
      h.n_features = shape_entry(*deciding, 1);
    }
    const zyvo::Tensor* dual = unwrap_tv(kernel.dual_coefficients(), tensors);
    // The first dimension of the dual coefficients is the output count, so [2, 50] gives 2
    // outputs. The number of support vectors is taken from their own shape, not from this one.
    if (dual != nullptr && dual->type().shape_size() == 2) h.n_outputs = shape_entry(*dual, 0);
    h.n_support.reserve(static_cast<size_t>(kernel.n_support_size()));
    for (const int64_t count : kernel.n_support()) {
      h.n_support.push_back(static_cast<int32_t>(count));  // the low 32 bits
    }
  }
  h.use_double = holds_doubles(deciding);
  return h;
}

}  // namespace

std::unique_ptr<GraphNode> convert_svm(const zyvo::Node& node, const DenseEntryMap& tensors) {
  const SVMHeader header = read_header(node.svm(), tensors);
  std::unique_ptr<SVMNode> result = header.use_double ? build<double>(node, header, tensors)
                                                      : build<float>(node, header, tensors);
  fill_node_names(node, *result);
  return result;
}

}  // namespace zyvo::rt::impl
