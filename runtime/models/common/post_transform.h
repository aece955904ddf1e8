// Score post-transforms (output links) shared by the tree-ensemble, linear and SVM models, and the
// mapping from the model file's PostTransform numbers to the runtime's own. Pure functions on the
// caller's buffer: safe from any thread, concurrently on different buffers.
#pragma once

#include <cstdint>

#include "runtime/graph/run_work.h"

namespace zyvo::rt::impl {

// The runtime numbering; it differs from the model file's.
enum class PostTransform : uint8_t {
  IDENTITY = 0,
  SIGMOID = 1,
  SOFTMAX = 2,
  EXP = 3,
  LOGIT = 4,
  PROBIT = 5,
  CLOGLOG = 6,
  CAUCHIT = 7,
  LOGLOG = 8,
  SIGMOID_BINARY = 9,
};

// The file's PostTransform value (IDENTITY 1 ... LOGLOG 10) in the runtime numbering; unspecified,
// IDENTITY and every unknown value give IDENTITY.
PostTransform post_transform_from_file(int file_value);

// Standard-normal quantile of p (Abramowitz and Stegun 26.2.23), p clamped to [1e-7, 0.9999999]
// first, NaN taking the upper bound. Computed entirely in T.
template <typename T>
T probit(T p);

// Transforms the row-major block of rows x cols values in place. SOFTMAX works per row;
// SIGMOID_BINARY reads `rows` rows of exactly two values whatever `cols` is (the caller provides
// rows x 2 values) and writes [1 - s, s] from each row's first value. Kinds above 9 do nothing.
template <typename T>
void apply_post_transform(T* data, int rows, int cols, PostTransform kind);

// What `kind` costs over one row of `cols` scores, in load-work steps: an exponential or its
// like a score, nothing for IDENTITY.
inline uint64_t post_transform_row_steps(PostTransform kind, int cols) {
  if (kind == PostTransform::IDENTITY || cols <= 0) return 0;
  return static_cast<uint64_t>(cols) * kExpSteps;
}

}  // namespace zyvo::rt::impl
