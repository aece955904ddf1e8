// Shape rules of the inference codec's decoders (REST JSON and gRPC): dimension lists folded into
// rows and columns, the -1 fill, and the bounds that keep a request from asking for more memory
// than its values need. Internal to the codec; plain functions, safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/core/status.h"

namespace zyvo_server::impl {

// Rows and columns of a dimension list before the -1 fill; -1 marks a dimension still to fill.
// Both lie in [-1, 2^31 - 1].
struct FoldedShape {
  int64_t rows = 1;
  int64_t cols = 1;
};

// The final shape of a decoded tensor: rows >= 0, cols >= 0, rows x cols <= 2^31 - 1.
struct TensorShape {
  int32_t rows = 0;
  int32_t cols = 0;
  int64_t elements() const { return int64_t{rows} * cols; }
};

// No dimension: 1 x 1; one: d0 x 1; more: d0 x d1, each further dimension that is not -1
// multiplying the columns (a -1 in the second place counting as 1 once that happens). Fails with
// INVALID_ARGUMENT naming `input` for a dimension below -1 or above 2^31 - 1 and for columns that
// grow past 2^31 - 1.
zyvo::rt::StatusOr<FoldedShape> fold_shape(std::string_view input, std::span<const int64_t> dims);

// The shape of an input that carries no data: only one that holds no elements as sent ([0, 4],
// [3, 0]); any other is refused with INVALID_ARGUMENT "input 'x' has no data", as nothing may
// stand in for values a request did not send.
zyvo::rt::StatusOr<TensorShape> shape_without_data(std::string_view input, FoldedShape folded);

// The shape of an input that carries `count` elements: a -1 is filled from them, which needs a
// count that it divides into whole rows (or columns), and then the count must be exactly
// rows x cols. `dims` are the dimensions as sent, for the message: "input 'x' has 8 elements,
// shape [1, 4] needs 4" or "... needs a multiple of 4". The other failures are fold_shape's.
zyvo::rt::StatusOr<TensorShape> shape_for_elements(std::string_view input,
                                                   std::span<const int64_t> dims,
                                                   FoldedShape folded, int64_t count);

// The same for `bytes` raw bytes of elements `width` bytes wide, of the datatype named
// `datatype`: "input 'x' has 12 bytes, shape [1, 4] of FP32 needs 16".
zyvo::rt::StatusOr<TensorShape> shape_for_bytes(std::string_view input,
                                                std::span<const int64_t> dims, FoldedShape folded,
                                                int64_t bytes, int64_t width,
                                                std::string_view datatype);

}  // namespace zyvo_server::impl
