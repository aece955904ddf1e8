// Decoding of gRPC inference requests. Input i reads raw_input_contents entry i when the request
// has one, else its typed contents: the field of its datatype (int_contents for INT8 to INT32,
// uint_contents for UINT8 to UINT32, bytes_contents for the strings of STRING and BYTES, ...), or
// for FP16, which has no typed field, the first bytes_contents entry read as raw elements. Either
// form must carry exactly the elements its shape needs, each in its datatype's range; an input
// whose contents hold no value at all, and that has no raw entry, carries no data and is zeros.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_elements.h"
#include "server/protocol/oip_shape.h"
#include "server/protocol/oip_tensors.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Status;
using zyvo::rt::StatusOr;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;
using Input = inference::ModelInferRequest::InferInputTensor;

Status invalid_input(std::string message) { return Status(ErrorCode::INVALID_ARGUMENT, message); }

std::span<const int64_t> dims_of(const Input& input) {
  return std::span<const int64_t>(input.shape().data(), input.shape().size());
}

// Elements packed in `raw`, which must be exactly what the shape needs (a -1 filled from them).
StatusOr<Tensor> from_raw_bytes(const Input& input, DataType dtype, impl::FoldedShape folded,
                                const std::string& raw) {
  const size_t width = zyvo::rt::elem_size(dtype);
  StatusOr<impl::TensorShape> shape =
      impl::shape_for_bytes(input.name(), dims_of(input), folded, static_cast<int64_t>(raw.size()),
                            static_cast<int64_t>(width), OipCodec::zyvo_to_oip_dtype(dtype));
  if (!shape.ok()) return shape.status();
  const impl::TensorShape s = shape.value();
  return Tensor::from_raw(dtype, s.rows, s.cols,
                          std::vector<unsigned char>(raw.begin(), raw.end()));
}

// The values of a typed contents field, exactly as many as the shape needs, each in the range of
// `dtype` and stored as Element.
template <typename Element, typename Field>
StatusOr<Tensor> from_field(const Input& input, DataType dtype, impl::FoldedShape folded,
                            const Field& field) {
  StatusOr<impl::TensorShape> shape =
      impl::shape_for_elements(input.name(), dims_of(input), folded, field.size());
  if (!shape.ok()) return shape.status();
  const impl::TensorShape s = shape.value();
  std::vector<unsigned char> bytes(static_cast<size_t>(s.elements()) * sizeof(Element));
  for (int i = 0; i < field.size(); ++i) {
    const auto value = field.Get(i);
    if constexpr (std::is_integral_v<decltype(value)> &&
                  !std::is_same_v<std::remove_const_t<decltype(value)>, bool>) {
      if (!impl::integer_fits(dtype, value)) {
        return invalid_input(impl::element_refusal(input.name(), static_cast<uint64_t>(i),
                                                   std::to_string(value), dtype));
      }
    }
    const Element element = static_cast<Element>(value);
    std::memcpy(bytes.data() + static_cast<size_t>(i) * sizeof(Element), &element, sizeof element);
  }
  return Tensor::from_raw(dtype, s.rows, s.cols, std::move(bytes));
}

// Whether any contents field holds a value: an input whose contents hold none (and that has no
// raw entry) carries no data.
bool has_values(const inference::InferTensorContents& c) {
  return c.bool_contents_size() > 0 || c.int_contents_size() > 0 || c.int64_contents_size() > 0 ||
         c.uint_contents_size() > 0 || c.uint64_contents_size() > 0 || c.fp32_contents_size() > 0 ||
         c.fp64_contents_size() > 0 || c.bytes_contents_size() > 0;
}

// `dtype` as decoded: BYTES, the protocol's text, decodes as STRING.
StatusOr<Tensor> from_contents(const Input& input, DataType dtype, impl::FoldedShape folded) {
  const inference::InferTensorContents& contents = input.contents();
  switch (dtype) {
    case DataType::BOOL:
      return from_field<uint8_t>(input, dtype, folded, contents.bool_contents());
    case DataType::INT8:
      return from_field<int8_t>(input, dtype, folded, contents.int_contents());
    case DataType::INT16:
      return from_field<int16_t>(input, dtype, folded, contents.int_contents());
    case DataType::INT32:
      return from_field<int32_t>(input, dtype, folded, contents.int_contents());
    case DataType::INT64:
      return from_field<int64_t>(input, dtype, folded, contents.int64_contents());
    case DataType::UINT8:
      return from_field<uint8_t>(input, dtype, folded, contents.uint_contents());
    case DataType::UINT16:
      return from_field<uint16_t>(input, dtype, folded, contents.uint_contents());
    case DataType::UINT32:
      return from_field<uint32_t>(input, dtype, folded, contents.uint_contents());
    case DataType::UINT64:
      return from_field<uint64_t>(input, dtype, folded, contents.uint64_contents());
    case DataType::FLOAT64:
      return from_field<double>(input, dtype, folded, contents.fp64_contents());
    case DataType::FLOAT32: {
      const auto& field = contents.fp32_contents();
      StatusOr<impl::TensorShape> shape =
          impl::shape_for_elements(input.name(), dims_of(input), folded, field.size());
      if (!shape.ok()) return shape.status();
      return Tensor::from_floats(shape.value().rows, shape.value().cols,
                                 std::vector<float>(field.begin(), field.end()));
    }
    case DataType::STRING: {
      const auto& field = contents.bytes_contents();
      StatusOr<impl::TensorShape> shape =
          impl::shape_for_elements(input.name(), dims_of(input), folded, field.size());
      if (!shape.ok()) return shape.status();
      return impl::make_string_tensor(shape.value().rows, shape.value().cols,
                                      std::vector<std::string>(field.begin(), field.end()));
    }
    default: {  // FP16, which has no typed field: the first bytes_contents entry as raw bytes
      static const std::string kNoBytes;
      const std::string& raw =
          contents.bytes_contents_size() > 0 ? contents.bytes_contents(0) : kNoBytes;
      return from_raw_bytes(input, dtype, folded, raw);
    }
  }
}

StatusOr<Tensor> decode_input(const inference::ModelInferRequest& request, int index,
                              impl::PaddingBudget& budget) {
  const Input& input = request.inputs(index);
  const DataType sent = OipCodec::oip_dtype_to_zyvo(input.datatype());
  if (sent == DataType::UNSPECIFIED) {
    return invalid_input("unknown datatype '" + input.datatype() + "' for input '" + input.name() +
                         "'");
  }
  StatusOr<impl::FoldedShape> folded = impl::fold_shape(input.name(), dims_of(input));
  if (!folded.ok()) return folded.status();
  // BYTES is text, as the protocol means it: strings, one per element, as STRING gives.
  const DataType dtype = sent == DataType::BYTES ? DataType::STRING : sent;
  if (index < request.raw_input_contents_size()) {
    if (dtype == DataType::STRING) {
      // Raw bytes carry no string boundaries; strings travel in bytes_contents only.
      return invalid_input("input '" + input.name() + "' of datatype " + input.datatype() +
                           " must use bytes_contents, not raw_input_contents");
    }
    return from_raw_bytes(input, dtype, folded.value(), request.raw_input_contents(index));
  }
  if (!has_values(input.contents())) {
    StatusOr<impl::TensorShape> shape =
        impl::shape_without_data(input.name(), folded.value(), budget);
    if (!shape.ok()) return shape.status();
    const impl::TensorShape s = shape.value();
    if (dtype == DataType::STRING) return impl::make_string_tensor(s.rows, s.cols, {});
    return Tensor::dense(dtype, s.rows, s.cols);
  }
  return from_contents(input, dtype, folded.value());
}

}  // namespace

StatusOr<TensorMap> OipCodec::decode_grpc_request(const inference::ModelInferRequest& request) {
  TensorMap tensors;
  impl::PaddingBudget budget(request.ByteSizeLong());
  for (int i = 0; i < request.inputs_size(); ++i) {
    StatusOr<Tensor> tensor = decode_input(request, i, budget);
    if (!tensor.ok()) return tensor.status();
    tensors.insert_or_assign(request.inputs(i).name(), std::move(tensor).value());
  }
  return tensors;
}

}  // namespace zyvo_server
