/*
 * Turns the tables of a naive Bayes model into labels and probabilities. The constructor checks
 * the table sizes and derives what the chosen variant needs, so that scoring does not repeat that
 * work. execute() gathers the inputs in the model's precision and passes blocks of rows to
 * compute(), which works in chunks: likelihoods per class, then the priors, then the label, then a
 * softmax. The four variants differ only in how the likelihoods are made; the later steps are
 * shared.
 */
#include "runtime/models/naive_bayes/naive_bayes_node.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "runtime/core/thread_scratch.h"
#include "runtime/graph/value_store.h"
#include "runtime/models/common/classifier_outputs.h"
#include "runtime/models/common/slot_matrix.h"
#include "runtime/models/common/softmax.h"
#include "runtime/models/common/tiled_sums.h"
#include "runtime/models/naive_bayes/gaussian_log_likelihood.h"

namespace zyvo::rt::impl {
namespace {

// Used when the model carries no epsilon of its own; it keeps a zero variance from becoming a zero
// divisor.
constexpr double kDefaultVarianceEpsilon = 1e-9;

// Sets a minimum: a longer table is accepted and its surplus values are not read.
void require_length(const char* table, size_t have, int64_t need) {
  if (static_cast<int64_t>(have) < need) {
    throw std::runtime_error("zyvo: naive Bayes " + std::string(table) + " has " +
                             std::to_string(have) + " values, the model needs " +
                             std::to_string(need));
  }
}

// 2 pi and the constant K of ln(K - exp(p)) in T: K = 1.000000001 rounds to exactly 1 in float.
template <FloatOrDouble T>
constexpr T two_pi() {
  return static_cast<T>(6.283185307179586);
}
template <FloatOrDouble T>
constexpr T absent_constant() {
  return static_cast<T>(1.000000001);
}

// Rows whose joint log-likelihoods are computed together, so that they stay in cache between the
// passes that add the priors, choose the labels and make the probabilities.
constexpr int kRowChunk = 256;

// Multinomial (x . log p per class, the dot products of dot_product tiled over rows and classes)
// or Bernoulli (for each feature the log-probability of its presence when x > threshold, else of
// its absence, summed in feature order) log-likelihoods of every row and class; 0 when F is 0.
template <FloatOrDouble T>
void count_log_likelihoods_t(const T* feature_log_prob, const T* feature_tails,
                             const T* absent_log_prob, const T* X, int rows, int F, int C, T* jll,
                             bool bernoulli, T threshold) {
  // The multinomial score is a plain matrix product, so it goes to the tiled kernel; the last
  // argument is the distance between the rows of jll.
  if (!bernoulli) {
    tiled_dot_products(X, rows, feature_log_prob, C, F, feature_tails, jll, static_cast<size_t>(C));
    return;
  }
  const int64_t nf = F;
  for (int64_t r = 0; r < rows; ++r) {
    const T* x = X + r * nf;
    for (int64_t c = 0; c < C; ++c) {
      const T* present = feature_log_prob + c * nf;
      const T* absent = absent_log_prob + c * nf;
      // With threshold 0 a row [2, 0] sums present[0] + absent[1]. A value equal to the threshold
      // counts as absent, and so does NaN, because the comparison is false.
      T sum = T(0);
      // Only the selected term is taken: the unselected one may be infinite, and 0 x inf is NaN.
      for (int64_t j = 0; j < nf; ++j) sum += x[j] > threshold ? present[j] : absent[j];
      jll[r * C + c] = sum;
    }
  }
}

}  // namespace

// Takes over the lists, then validates and derives in the body. Within each variant the length
// checks come before the loops that index the tables, so a short table throws instead of being
// read past its end. Tables belonging to other variants are stored unchecked.
template <FloatOrDouble T>
NaiveBayesImplT<T>::NaiveBayesImplT(NaiveBayesVariant variant, std::vector<T> class_log_priors,
                                    std::vector<T> means, std::vector<T> variances,
                                    std::optional<double> variance_epsilon,
                                    std::vector<T> feature_log_prob,
                                    std::optional<double> binarize_threshold,
                                    std::vector<float> category_log_prob,
                                    std::vector<int> category_offset,
                                    std::vector<int> category_count, int n_classes, int n_features)
    : variant_(variant),
      class_log_priors_(std::move(class_log_priors)),
      means_(std::move(means)),
      variances_(std::move(variances)),
      variance_epsilon_(variance_epsilon),
      feature_log_prob_(std::move(feature_log_prob)),
      binarize_threshold_(binarize_threshold),
      category_log_prob_(std::move(category_log_prob)),
      category_offset_(std::move(category_offset)),
      category_count_(std::move(category_count)),
      n_classes_(n_classes),
      n_features_(n_features) {
  // Tested first because the counts are multiplied and converted to unsigned sizes below, where a
  // negative one would become huge.
  if (n_classes_ < 0 || n_features_ < 0) {
    throw std::runtime_error("zyvo: naive Bayes has " + std::to_string(n_classes_) +
                             " classes and " + std::to_string(n_features_) + " features");
  }
  // Widened before multiplying: 70000 classes by 70000 features is 4.9e9 cells, beyond a 32-bit
  // int.
  const int64_t cells = static_cast<int64_t>(n_classes_) * n_features_;
  require_length("class_log_priors", class_log_priors_.size(), n_classes_);
  switch (variant_) {
    case NaiveBayesVariant::GAUSSIAN: {
      require_length("means", means_.size(), cells);
      require_length("variances", variances_.size(), cells);
      // The epsilon is rounded to T before it is added. In float the default leaves a variance of
      // 1 unchanged but turns a variance of 0 into about 1e-9.
      const T epsilon = static_cast<T>(variance_epsilon_.value_or(kDefaultVarianceEpsilon));
      smoothed_variances_.resize(static_cast<size_t>(cells));
      log_terms_.resize(static_cast<size_t>(cells));
      for (int64_t i = 0; i < cells; ++i) {
        smoothed_variances_[i] = variances_[i] + epsilon;
        // The logarithm takes the smoothed variance, the same value the kernel divides by, so both
        // parts of the density agree.
        log_terms_[i] = std::log(two_pi<T>() * smoothed_variances_[i]);
      }
      // Must follow the loop, since the table copies the smoothed variances and the log terms.
      class_lanes_ = gaussian_class_lanes(means_.data(), smoothed_variances_.data(),
                                          log_terms_.data(), n_classes_, n_features_);
      break;
    }
    case NaiveBayesVariant::MULTINOMIAL:
      require_length("feature_log_prob", feature_log_prob_.size(), cells);
      // Depends on the coefficients, not on the input rows, so it is made once here and handed to
      // the tiled product on each call.
      feature_tails_ = tile_tails(feature_log_prob_.data(), n_classes_, n_features_);
      break;
    case NaiveBayesVariant::BERNOULLI:
      require_length("feature_log_prob", feature_log_prob_.size(), cells);
      // Without a threshold from the model, values above 0 count as present.
      threshold_ = static_cast<T>(binarize_threshold_.value_or(0.0));
      absent_log_prob_.resize(static_cast<size_t>(cells));
      for (int64_t i = 0; i < cells; ++i) {
        // A presence probability of 0.25 gives about ln(0.75) = -0.288. For a probability of 1 the
        // float constant gives ln(0), minus infinity, while the double one leaves about 1e-9 and a
        // finite -20.7.
        absent_log_prob_[i] = std::log(absent_constant<T>() - std::exp(feature_log_prob_[i]));
      }
      break;
    case NaiveBayesVariant::CATEGORICAL: {
      require_length("category_offset", category_offset_.size(), n_features_);
      require_length("category_count", category_count_.size(), n_features_);
      // The total has to be complete before the next loop, which compares the end of each
      // feature's range with it. Counts 3 and 2 give N = 5.
      for (int j = 0; j < n_features_; ++j) {
        if (category_count_[j] < 0) {
          throw std::runtime_error("zyvo: naive Bayes category_count of feature " +
                                   std::to_string(j) + " is " + std::to_string(category_count_[j]));
        }
        n_categories_ += category_count_[j];
      }
      for (int j = 0; j < n_features_; ++j) {
        // Added in 64 bits, so a large offset plus a large count cannot wrap and pass the test.
        const int64_t end = static_cast<int64_t>(category_offset_[j]) + category_count_[j];
        // Just the bounds are tested: ranges may overlap or stand in a different order from the
        // features.
        if (category_offset_[j] < 0 || end > n_categories_) {
          throw std::runtime_error("zyvo: naive Bayes categories of feature " + std::to_string(j) +
                                   " (offset " + std::to_string(category_offset_[j]) + ", count " +
                                   std::to_string(category_count_[j]) + ") leave the " +
                                   std::to_string(n_categories_) + " categories of a class");
        }
      }
      const int64_t have = static_cast<int64_t>(category_log_prob_.size());
      // Divides instead of multiplying, because classes times categories could overflow. With 11
      // values and 2 classes the quotient is 5, so N = 5 passes and N = 6 throws. The test for a
      // positive class count also avoids a division by zero.
      if (n_classes_ > 0 && n_categories_ > have / n_classes_) {
        throw std::runtime_error("zyvo: naive Bayes category_log_prob has " + std::to_string(have) +
                                 " values, the model needs " + std::to_string(n_classes_) + " x " +
                                 std::to_string(n_categories_));
      }
      break;
    }
  }
}

template <FloatOrDouble T>
DataType NaiveBayesImplT<T>::dtype() const {
  // execute() gathers the inputs in this type, and compute() casts its untyped pointer to T on the
  // strength of it.
  return sizeof(T) == 8 ? DataType::FLOAT64 : DataType::FLOAT32;
}

// Fills jll with the likelihood part alone; compute() adds the class priors afterwards. The caller
// provides rows x C cells, and the previous content of jll does not matter.
template <FloatOrDouble T>
void NaiveBayesImplT<T>::joint_log_likelihoods(const T* X, int rows, T* jll, T* columns) const {
  const int C = n_classes_;
  const int F = n_features_;
  switch (variant_) {
    case NaiveBayesVariant::GAUSSIAN:
      gaussian_log_likelihoods(X, rows, F, C, means_.data(), smoothed_variances_.data(),
                               log_terms_.data(), class_lanes_.data(), jll, columns);
      return;
    case NaiveBayesVariant::MULTINOMIAL:
    case NaiveBayesVariant::BERNOULLI:
      count_log_likelihoods_t(feature_log_prob_.data(), feature_tails_.data(),
                              absent_log_prob_.data(), X, rows, F, C, jll,
                              variant_ == NaiveBayesVariant::BERNOULLI, threshold_);
      return;
    case NaiveBayesVariant::CATEGORICAL:
      for (int64_t r = 0; r < rows; ++r) {
        const T* x = X + r * F;
        for (int64_t c = 0; c < C; ++c) {
          // A class owns n_categories_ consecutive values, and category_offset_ locates a
          // feature's categories inside that block.
          const float* block = category_log_prob_.data() + c * n_categories_;
          // Summed in float for both precisions, because the category table is float in the double
          // model too; the total is widened when stored.
          float sum = 0.0f;
          for (int j = 0; j < F; ++j) {
            // Range-checked before the cast: NaN, negatives up to -1 and values at or beyond
            // the feature's count add nothing; (-1, 0) truncates to category 0.
            const double value = static_cast<double>(x[j]);
            if (!(value > -1.0 && value < static_cast<double>(category_count_[j]))) continue;
            // With offset 3 and count 2, a value of 1.7 truncates to category 1 and reads
            // block[4], while a value of 2 was skipped above.
            sum += block[category_offset_[j] + static_cast<int>(value)];
          }
          jll[r * C + c] = static_cast<T>(sum);
        }
      }
      return;
  }
}

template <FloatOrDouble T>
void NaiveBayesImplT<T>::compute(const void* X_in, int rows, float* labels, float* probs) const {
  // Returns before the scratch is requested, leaving labels and probs untouched.
  if (rows <= 0) return;
  const T* X = static_cast<const T*>(X_in);
  const int64_t C = n_classes_;
  // Every variant writes every cell of its rows, so the scratch needs no clearing.
  // Sized by the rows of the call, so a small call over many classes stays within what a thread
  // keeps between calls.
  const int64_t chunk_rows = std::min<int64_t>(kRowChunk, rows);
  ScratchBuffer<T> jll =
      thread_scratch<T, struct JointLogLikelihoodScratch>(static_cast<size_t>(chunk_rows * C));
  // Holds one transposed block of rows for the Gaussian kernel; the other variants do not use it
  // and ask for no elements.
  ScratchBuffer<T> columns = thread_scratch<T, struct GaussianColumnScratch>(
      variant_ == NaiveBayesVariant::GAUSSIAN
          ? static_cast<size_t>(n_features_) * kGaussianBlockRows<T>
          : 0);
  // 600 rows run as chunks of 256, 256 and 88, reusing the same scratch.
  for (int64_t start = 0; start < rows; start += kRowChunk) {
    const int n = static_cast<int>(std::min<int64_t>(kRowChunk, rows - start));
    joint_log_likelihoods(X + start * n_features_, n, jll.data(), columns.data());
    for (int64_t r = 0; r < n; ++r) {
      T* row = jll.data() + r * C;
      // The priors are logarithms, so adding them multiplies the probabilities. This has to happen
      // before both the label and the softmax.
      for (int64_t c = 0; c < C; ++c) row[c] += class_log_priors_[c];
      // The strict comparison gives a tie to the lowest class index. A NaN in a later class is not
      // chosen, but one in class 0 keeps label 0, since no comparison with it succeeds.
      int64_t best = 0;
      for (int64_t c = 1; c < C; ++c) {
        if (row[c] > row[best]) best = c;
      }
      labels[start + r] = static_cast<float>(best);
    }
    // A model without classes still gets label 0 for its rows, but has no probabilities to write.
    if (C < 1) continue;
    float* chunk_probs = probs + start * C;
    // Narrowed to float after the label is chosen, so two double scores that round to the same
    // float are still told apart by the label, though their probabilities may come out equal.
    for (int64_t i = 0; i < n * C; ++i) chunk_probs[i] = static_cast<float>(jll.data()[i]);
    // Normalises the scores in place, so chunk_probs holds log scores before this call and
    // probabilities after it.
    softmax_rows(chunk_probs, n, static_cast<int>(C));
  }
}

// Returns the width error before creating or storing a tensor, so a rejected input leaves the
// output values in the store as they were.
Status NaiveBayesNode::execute(ValueStore& store, int n) const {
  const SlotMatrix X(store, inputs, n, impl_->dtype());
  // compute() steps through X by n_features_ values a row, so the width has to be settled before
  // scoring starts.
  if (Status width = check_input_width(X, impl_->n_features(), "naive Bayes"); !width.ok()) {
    return width;
  }
  // compute() writes every label and probability of its rows.
  const size_t C = static_cast<size_t>(impl_->n_classes());
  Tensor labels = Tensor::uninitialized(DataType::FLOAT32, n, 1);
  Tensor probs = Tensor::uninitialized(DataType::FLOAT32, n, static_cast<int>(C));
  auto* label = static_cast<float*>(labels.mutable_data());
  auto* prob = static_cast<float*>(probs.mutable_data());
  // A block writes at offsets taken from its first row, so blocks do not overlap: with C = 3, one
  // starting at row 100 puts its labels from 100 and its probabilities from 300. The pointer type
  // is left to auto because compute() takes untyped rows.
  for_each_row_block(X, [&](const auto* rows, int first, int count) {
    impl_->compute(rows, count, label + first, prob + static_cast<size_t>(first) * C);
  });
  // Both tensors are computed whatever the number of output names; a result without a name is
  // dropped.
  if (!outputs.empty()) store.values[outputs[0]] = std::move(labels);
  if (outputs.size() >= 2) store.values[outputs[1]] = std::move(probs);
  return Status();
}

std::unique_ptr<NaiveBayesNode::Impl> make_naive_bayes_impl(
    NaiveBayesVariant variant, std::vector<float> class_log_priors, std::vector<float> means,
    std::vector<float> variances, std::optional<double> variance_epsilon,
    std::vector<float> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<float> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features) {
  return std::make_unique<NaiveBayesImplT<float>>(
      variant, std::move(class_log_priors), std::move(means), std::move(variances),
      variance_epsilon, std::move(feature_log_prob), binarize_threshold,
      std::move(category_log_prob), std::move(category_offset), std::move(category_count),
      n_classes, n_features);
}

// Differs from the float factory in one table: the category log-probabilities are copied to float,
// while the other real-valued tables stay in double.
std::unique_ptr<NaiveBayesNode::Impl> make_naive_bayes_impl_f64(
    NaiveBayesVariant variant, std::vector<double> class_log_priors, std::vector<double> means,
    std::vector<double> variances, std::optional<double> variance_epsilon,
    std::vector<double> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<double> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features) {
  std::vector<float> narrowed(category_log_prob.begin(), category_log_prob.end());
  return std::make_unique<NaiveBayesImplT<double>>(
      variant, std::move(class_log_priors), std::move(means), std::move(variances),
      variance_epsilon, std::move(feature_log_prob), binarize_threshold, std::move(narrowed),
      std::move(category_offset), std::move(category_count), n_classes, n_features);
}

// The node starts without input and output names, and execute() reads both lists, so they have to
// be set before it runs; with no output names it would score the rows and store nothing.
std::unique_ptr<NaiveBayesNode> make_naive_bayes_node(
    NaiveBayesVariant variant, std::vector<float> class_log_priors, std::vector<float> means,
    std::vector<float> variances, std::optional<double> variance_epsilon,
    std::vector<float> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<float> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features) {
  return std::make_unique<NaiveBayesNode>(make_naive_bayes_impl(
      variant, std::move(class_log_priors), std::move(means), std::move(variances),
      variance_epsilon, std::move(feature_log_prob), binarize_threshold,
      std::move(category_log_prob), std::move(category_offset), std::move(category_count),
      n_classes, n_features));
}

// The narrowing of the category table happens inside make_naive_bayes_impl_f64, so this wrapper
// passes the doubles on unchanged.
std::unique_ptr<NaiveBayesNode> make_naive_bayes_node_f64(
    NaiveBayesVariant variant, std::vector<double> class_log_priors, std::vector<double> means,
    std::vector<double> variances, std::optional<double> variance_epsilon,
    std::vector<double> feature_log_prob, std::optional<double> binarize_threshold,
    std::vector<double> category_log_prob, std::vector<int> category_offset,
    std::vector<int> category_count, int n_classes, int n_features) {
  return std::make_unique<NaiveBayesNode>(make_naive_bayes_impl_f64(
      variant, std::move(class_log_priors), std::move(means), std::move(variances),
      variance_epsilon, std::move(feature_log_prob), binarize_threshold,
      std::move(category_log_prob), std::move(category_offset), std::move(category_count),
      n_classes, n_features));
}

// The member definitions are in this file, so both precisions are instantiated here for code that
// sees just the header.
template class NaiveBayesImplT<float>;
template class NaiveBayesImplT<double>;

// Output 0 holds the labels and output 1 the n_classes scores; no run writes any other.
std::optional<RowLaw> NaiveBayesNode::output_law(size_t k, const NodeReads& reads) const {
  return labels_and_scores_law(reads, k, impl().n_classes());
}

}  // namespace zyvo::rt::impl
