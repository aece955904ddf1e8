// Decoding of gRPC inference requests. Input i reads raw_input_contents entry i when the request
// has one, else its typed contents: the field of its datatype (int_contents for INT8 to INT32,
// uint_contents for UINT8 to UINT32, ...), or for FP16 and BYTES, which have no typed field, the
// first bytes_contents entry read as raw elements. Values are truncated to the element width, so
// the typed and the raw form of the same tensor decode alike.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/oip_codec.h"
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

// Shape resolved for `values` elements and the tensor built by `build(shape)`.
template <typename Build>
StatusOr<Tensor> with_shape(const Input& input, impl::FoldedShape folded, int64_t values,
                            impl::PaddingBudget& budget, Build build) {
  StatusOr<impl::TensorShape> shape = impl::resolve_shape(input.name(), folded, values, budget);
  if (!shape.ok()) return shape.status();
  return build(shape.value());
}

// Elements packed in `raw` (a trailing partial element is dropped), brought to the shape.
StatusOr<Tensor> from_raw_bytes(const Input& input, DataType dtype, impl::FoldedShape folded,
                                const std::string& raw, impl::PaddingBudget& budget) {
  const size_t width = zyvo::rt::elem_size(dtype);
  return with_shape(input, folded, static_cast<int64_t>(raw.size() / width), budget,
                    [&](impl::TensorShape s) {
                      std::vector<unsigned char> bytes(static_cast<size_t>(s.elements()) * width);
                      // An empty vector's data() may be null, which memcpy must never see.
                      const size_t count = std::min(bytes.size(), raw.size());
                      if (count > 0) std::memcpy(bytes.data(), raw.data(), count);
                      return Tensor::from_raw(dtype, s.rows, s.cols, std::move(bytes));
                    });
}

// Values of a typed contents field, each converted to Element, brought to the shape.
template <typename Element, typename Field>
StatusOr<Tensor> from_field(const Input& input, DataType dtype, impl::FoldedShape folded,
                            const Field& field, impl::PaddingBudget& budget) {
  return with_shape(input, folded, field.size(), budget, [&](impl::TensorShape s) {
    const size_t n = static_cast<size_t>(s.elements());
    std::vector<unsigned char> bytes(n * sizeof(Element));
    const size_t taken = std::min<size_t>(n, field.size());
    for (size_t i = 0; i < taken; ++i) {
      const Element value = static_cast<Element>(field.Get(static_cast<int>(i)));
      std::memcpy(bytes.data() + i * sizeof(Element), &value, sizeof value);
    }
    return Tensor::from_raw(dtype, s.rows, s.cols, std::move(bytes));
  });
}

StatusOr<Tensor> from_contents(const Input& input, DataType dtype, impl::FoldedShape folded,
                               impl::PaddingBudget& budget) {
  const inference::InferTensorContents& contents = input.contents();
  switch (dtype) {
    case DataType::BOOL:
      return from_field<uint8_t>(input, dtype, folded, contents.bool_contents(), budget);
    case DataType::INT8:
      return from_field<int8_t>(input, dtype, folded, contents.int_contents(), budget);
    case DataType::INT16:
      return from_field<int16_t>(input, dtype, folded, contents.int_contents(), budget);
    case DataType::INT32:
      return from_field<int32_t>(input, dtype, folded, contents.int_contents(), budget);
    case DataType::INT64:
      return from_field<int64_t>(input, dtype, folded, contents.int64_contents(), budget);
    case DataType::UINT8:
      return from_field<uint8_t>(input, dtype, folded, contents.uint_contents(), budget);
    case DataType::UINT16:
      return from_field<uint16_t>(input, dtype, folded, contents.uint_contents(), budget);
    case DataType::UINT32:
      return from_field<uint32_t>(input, dtype, folded, contents.uint_contents(), budget);
    case DataType::UINT64:
      return from_field<uint64_t>(input, dtype, folded, contents.uint64_contents(), budget);
    case DataType::FLOAT64:
      return from_field<double>(input, dtype, folded, contents.fp64_contents(), budget);
    case DataType::FLOAT32: {
      const auto& field = contents.fp32_contents();
      return with_shape(input, folded, field.size(), budget, [&](impl::TensorShape s) {
        std::vector<float> values(field.begin(), field.end());
        values.resize(static_cast<size_t>(s.elements()), 0.0f);
        return Tensor::from_floats(s.rows, s.cols, std::move(values));
      });
    }
    case DataType::STRING: {
      const auto& field = contents.bytes_contents();
      return with_shape(input, folded, field.size(), budget, [&](impl::TensorShape s) {
        const size_t taken = std::min<size_t>(field.size(), static_cast<size_t>(s.elements()));
        std::vector<std::string> strings(field.begin(), field.begin() + taken);
        return impl::make_string_tensor(s.rows, s.cols, std::move(strings));
      });
    }
    default: {  // FP16, BYTES
      static const std::string kNoBytes;
      const std::string& raw =
          contents.bytes_contents_size() > 0 ? contents.bytes_contents(0) : kNoBytes;
      return from_raw_bytes(input, dtype, folded, raw, budget);
    }
  }
}

StatusOr<Tensor> decode_input(const inference::ModelInferRequest& request, int index,
                              impl::PaddingBudget& budget) {
  const Input& input = request.inputs(index);
  const DataType dtype = OipCodec::oip_dtype_to_zyvo(input.datatype());
  if (dtype == DataType::UNSPECIFIED) {
    return Status(ErrorCode::INVALID_ARGUMENT,
                  "unknown datatype '" + input.datatype() + "' for input '" + input.name() + "'");
  }
  const std::span<const int64_t> dims(input.shape().data(), input.shape().size());
  StatusOr<impl::FoldedShape> folded = impl::fold_shape(input.name(), dims);
  if (!folded.ok()) return folded.status();
  if (index >= request.raw_input_contents_size()) {
    return from_contents(input, dtype, folded.value(), budget);
  }
  if (dtype == DataType::STRING) {
    // Raw bytes carry no string boundaries; strings travel in bytes_contents only.
    return Status(ErrorCode::INVALID_ARGUMENT, "input '" + input.name() +
                                                   "' of datatype STRING must use bytes_contents, "
                                                   "not raw_input_contents");
  }
  return from_raw_bytes(input, dtype, folded.value(), request.raw_input_contents(index), budget);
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
