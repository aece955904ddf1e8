// The SVM decision functions: linear scores, kernel decision values and one-vs-one class
// probabilities over a batch of rows. Called by SVMImplT::compute (and the benchmarks); pure over
// an immutable model record, scratch local to each call, safe from any thread.
#pragma once

#include <vector>

#include "runtime/core/cast_kernels.h"
#include "runtime/models/svm/svm_model.h"

namespace zyvo::rt::impl {

// The kernel parameters of `model` in T (a float model rounds gamma, coef0 and degree to float).
template <FloatOrDouble T>
KernelParams<T> kernel_params(const SVMModelT<T>& model);

// What the kernel rows derive from a model's support vectors once (the tails of the tiled sums).
template <FloatOrDouble T>
struct SupportVectorTiles {
  std::vector<T> tails;
};

template <FloatOrDouble T>
SupportVectorTiles<T> tile_support_vectors(const SVMModelT<T>& model);

// K[s] = the kernel of row x (n_features values) and support vector s, for s < n_sv, one support
// vector at a time. K holds at least n_sv entries; it is not resized.
template <FloatOrDouble T>
void compute_kernel_row(const SVMModelT<T>& model, const T* x, std::vector<T>& K);

// The kernel rows of `rows` rows of X at once, the values of compute_kernel_row bit for bit:
// K[r * n_sv + s] for r < rows and s < n_sv, the sums tiled over rows and support vectors and the
// RBF exponentials eight (four) at a time. tiles = tile_support_vectors(model).
template <FloatOrDouble T>
void compute_kernel_rows(const SVMModelT<T>& model, const SupportVectorTiles<T>& tiles, const T* X,
                         int rows, T* K);

// Overwrites out (rows x score_columns(model), row-major) with the scores of the rows of X
// (rows x n_features, row-major): the linear or kernel path followed by the post-transform, or
// the pairwise-coupled class probabilities. The model has passed check_svm_model; tiles =
// tile_support_vectors(model).
template <FloatOrDouble T>
void svm_compute(const SVMModelT<T>& model, const SupportVectorTiles<T>& tiles, const T* X,
                 int rows, T* out);

}  // namespace zyvo::rt::impl
