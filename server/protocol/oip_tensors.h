// Tensor building and reading shared by the inference codec's decoders and encoders: STRING
// tensors, dense element bytes of a tensor in any layout, and the choice and order of the outputs
// a response carries. Internal to the codec; pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"
#include "server/protocol/oip_shape.h"

namespace zyvo_server::impl {

// A STRING tensor (DENSE layout, no dense bytes) holding `strings` brought to exactly
// rows x cols entries: empty strings appended, surplus dropped. rows and cols are >= 0.
zyvo::rt::Tensor make_string_tensor(int32_t rows, int32_t cols, std::vector<std::string> strings);

// The tensor of element type `dtype` (as decoded) of an input that carries no data: one of no
// elements, when its shape holds none, else shape_without_data's refusal.
zyvo::rt::StatusOr<zyvo::rt::Tensor> tensor_without_data(std::string_view input,
                                                         zyvo::rt::DataType dtype,
                                                         FoldedShape folded);

// The string at position `index` of a STRING tensor, or "" past the end of its list.
const std::string& string_at(const zyvo::rt::Tensor& tensor, int64_t index);

// rows x cols (0 for a tensor with a negative dimension).
int64_t element_count(const zyvo::rt::Tensor& tensor);

// Writes the tensor's rows x cols elements, row-major, each in its element type's width and host
// byte order, to `out` (element_count x elem_size bytes). SCALAR gives its inline element, DENSE
// its store or external view, SPARSE_CSR the CSR default in every cell it does not store (the
// default converted to the element type, saturating; zero for types without a numeric reading).
// Elements a malformed tensor does not hold are written as zero.
void write_element_bytes(const zyvo::rt::Tensor& tensor, unsigned char* out);

// The outputs a response carries, in order: with `specs`, the map entry of each spec's name that
// exists, in spec order; without specs, every entry in the map's iteration order. The pointers
// refer into `outputs`.
using NamedTensor = std::pair<const std::string*, const zyvo::rt::Tensor*>;
std::vector<NamedTensor> chosen_outputs(const zyvo::rt::TensorMap& outputs,
                                        const std::vector<zyvo::rt::OutputSpec>& specs);

}  // namespace zyvo_server::impl
