/*
 * Builds a naive Bayes node from whichever variant the body holds. The class priors lead: their
 * element type sets the precision of all tables, and their count is the number of classes, by
 * which the flat tables are divided to find the feature count. Errors raised during the build are
 * given the node's name on the way out, and the input and output names are filled in once the node
 * exists.
 */
#include "runtime/loader/bodies/naive_bayes_conversion.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/node_conversion.h"
#include "runtime/loader/scalar_values.h"
#include "runtime/models/naive_bayes/naive_bayes_node.h"

namespace zyvo::rt::impl {
namespace {

// Features per class of a class-major C x F table; 0 for an empty table or no classes.
int features_of(size_t table_size, size_t n_classes) {
  // Twelve values over 3 classes give 4 features. The division rounds down, and the test for no
  // classes keeps it from dividing by zero.
  return n_classes == 0 ? 0 : static_cast<int>(table_size / n_classes);
}

// Reads the tables of the variant that is set and leaves the others empty; the factory takes the
// full list of arguments whatever the variant.
template <typename T>
std::unique_ptr<NaiveBayesNode> build(const zyvo::NaiveBayes& body, const DenseEntryMap& tensors) {
  std::vector<T> priors = required_values<T>(body.class_log_priors(), tensors);
  std::vector<T> means, variances, feature_log_prob, category_log_prob;
  std::optional<double> variance_epsilon, binarize_threshold;
  std::vector<int> category_offset, category_count;
  NaiveBayesVariant variant = NaiveBayesVariant::GAUSSIAN;
  // Taken here because priors is moved into the factory call at the end.
  const size_t n_classes = priors.size();
  int n_features = 0;
  switch (body.implementation_case()) {
    case zyvo::NaiveBayes::kMultinomial:
      variant = NaiveBayesVariant::MULTINOMIAL;
      feature_log_prob = required_values<T>(body.multinomial().feature_log_prob(), tensors);
      n_features = features_of(feature_log_prob.size(), n_classes);
      break;
    case zyvo::NaiveBayes::kBernoulli: {
      variant = NaiveBayesVariant::BERNOULLI;
      const zyvo::BernoulliNaiveBayes& bernoulli = body.bernoulli();
      // An absent threshold stays nullopt, which keeps it distinct from a threshold written as 0.
      if (bernoulli.has_binarize_threshold()) {
        binarize_threshold = scalar_as_double(scalar_val(bernoulli.binarize_threshold()));
      }
      feature_log_prob = required_values<T>(bernoulli.feature_log_prob(), tensors);
      n_features = features_of(feature_log_prob.size(), n_classes);
      break;
    }
    case zyvo::NaiveBayes::kCategorical: {
      variant = NaiveBayesVariant::CATEGORICAL;
      const zyvo::CategoricalNaiveBayes& categorical = body.categorical();
      category_log_prob = required_values<T>(categorical.category_log_prob(), tensors);
      category_offset.assign(categorical.category_offset().begin(),
                             categorical.category_offset().end());
      category_count.assign(categorical.category_count().begin(),
                            categorical.category_count().end());
      // There is one category count per feature, so the list length is the feature count. The
      // table size could not give it, as features may differ in their number of categories.
      n_features = static_cast<int>(category_count.size());
      break;
    }
    case zyvo::NaiveBayes::kGaussian: {
      const zyvo::GaussianNaiveBayes& gaussian = body.gaussian();
      if (gaussian.has_variance_epsilon()) {
        variance_epsilon = scalar_as_double(scalar_val(gaussian.variance_epsilon()));
      }
      means = required_values<T>(gaussian.means(), tensors);
      variances = required_values<T>(gaussian.variances(), tensors);
      // The means set the feature count: 6 means over 2 classes give 3 features.
      n_features = features_of(means.size(), n_classes);
      break;
    }
    case zyvo::NaiveBayes::IMPLEMENTATION_NOT_SET:
      // A body with no variant set ends up as a Gaussian model with empty tables and no features.
      // Its priors still have to resolve, because they are read before the switch.
      break;
  }
  const int C = static_cast<int>(n_classes);
  if constexpr (sizeof(T) == 8) {
    return make_naive_bayes_node_f64(
        variant, std::move(priors), std::move(means), std::move(variances), variance_epsilon,
        std::move(feature_log_prob), binarize_threshold, std::move(category_log_prob),
        std::move(category_offset), std::move(category_count), C, n_features);
  } else {
    return make_naive_bayes_node(variant, std::move(priors), std::move(means), std::move(variances),
                                 variance_epsilon, std::move(feature_log_prob), binarize_threshold,
                                 std::move(category_log_prob), std::move(category_offset),
                                 std::move(category_count), C, n_features);
  }
}

}  // namespace

std::unique_ptr<GraphNode> convert_naive_bayes(const zyvo::Node& node,
                                               const DenseEntryMap& tensors) {
  const zyvo::NaiveBayes& body = node.naive_bayes();
  const zyvo::Tensor* priors = unwrap_tv(body.class_log_priors(), tensors);
  // Decided before build runs, since the precision is its template argument; build then resolves
  // the priors again to read their values.
  const bool use_double = holds_doubles(priors);
  std::unique_ptr<NaiveBayesNode> result;
  try {
    result = use_double ? build<double>(body, tensors) : build<float>(body, tensors);
  } catch (const std::runtime_error& e) {
    // "zyvo: naive Bayes ..." becomes "zyvo: naive Bayes node '<name>': ...".
    const std::string message = e.what();
    const std::string prefix = "zyvo: naive Bayes ";
    // rfind with position 0 tests whether the message starts with the prefix. Other messages, such
    // as the "graph_loader:" one for an unresolved table, are rethrown unchanged.
    if (message.rfind(prefix, 0) != 0) throw;
    throw std::runtime_error("zyvo: naive Bayes node '" + node.name() +
                             "': " + message.substr(prefix.size()));
  }
  fill_node_names(node, *result);
  return result;
}

}  // namespace zyvo::rt::impl
