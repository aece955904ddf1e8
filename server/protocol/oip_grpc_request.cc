// Decoding of gRPC inference requests. Input i reads raw_input_contents entry i when the request
// has one, else its typed contents: the one field of its datatype (int_contents for INT8 to
// INT32, uint_contents for UINT8 to UINT32, bytes_contents for the strings of STRING and BYTES,
// ...). FP16 has no typed field and travels raw only. Either form must carry exactly the elements
// its shape needs, each in its datatype's range; values in both forms, or in another field than
// the datatype's, are refused, and so is an input that carries none where its shape needs some.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/half_float.h"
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

// The typed contents fields, by name, with how many values each holds.
struct TypedField {
  std::string_view name;
  int size;
};

std::array<TypedField, 8> typed_fields(const inference::InferTensorContents& c) {
  return {{{"bool_contents", c.bool_contents_size()},
           {"int_contents", c.int_contents_size()},
           {"int64_contents", c.int64_contents_size()},
           {"uint_contents", c.uint_contents_size()},
           {"uint64_contents", c.uint64_contents_size()},
           {"fp32_contents", c.fp32_contents_size()},
           {"fp64_contents", c.fp64_contents_size()},
           {"bytes_contents", c.bytes_contents_size()}}};
}

// The typed field that carries the values of `dtype` (as decoded); empty for FP16, which has none.
std::string_view field_of(DataType dtype) {
  switch (dtype) {
    case DataType::BOOL:
      return "bool_contents";
    case DataType::INT8:
    case DataType::INT16:
    case DataType::INT32:
      return "int_contents";
    case DataType::INT64:
      return "int64_contents";
    case DataType::UINT8:
    case DataType::UINT16:
    case DataType::UINT32:
      return "uint_contents";
    case DataType::UINT64:
      return "uint64_contents";
    case DataType::FLOAT32:
      return "fp32_contents";
    case DataType::FLOAT64:
      return "fp64_contents";
    case DataType::STRING:
      return "bytes_contents";
    default:
      return "";
  }
}

// The first typed field that holds values, or empty.
std::string_view first_filled(const inference::InferTensorContents& contents,
                              std::string_view except = "") {
  for (const TypedField& field : typed_fields(contents)) {
    if (field.size > 0 && field.name != except) return field.name;
  }
  return "";
}

Status refused(const Input& input, std::string_view what) {
  std::string message = "input '";
  message.append(input.name()).append("' ").append(what);
  return invalid_input(std::move(message));
}

// Elements packed in `raw`, which must be exactly what the shape needs (a -1 filled from them):
// BOOL bytes 0 or 1 each, FP16 halves read as the floats of their values.
StatusOr<Tensor> from_raw_bytes(const Input& input, DataType dtype, impl::FoldedShape folded,
                                const std::string& raw) {
  const size_t width = zyvo::rt::elem_size(dtype);
  StatusOr<impl::TensorShape> shape =
      impl::shape_for_bytes(input.name(), dims_of(input), folded, static_cast<int64_t>(raw.size()),
                            static_cast<int64_t>(width), OipCodec::zyvo_to_oip_dtype(dtype));
  if (!shape.ok()) return shape.status();
  const impl::TensorShape s = shape.value();
  if (dtype == DataType::FLOAT16) {
    std::vector<unsigned char> bytes(raw.size() * 2);
    for (size_t i = 0; i < raw.size() / 2; ++i) {
      uint16_t half = 0;
      std::memcpy(&half, raw.data() + 2 * i, sizeof half);
      const float value = impl::half_to_float(half);
      std::memcpy(bytes.data() + 4 * i, &value, sizeof value);
    }
    return Tensor::from_raw(DataType::FLOAT32, s.rows, s.cols, std::move(bytes));
  }
  if (dtype == DataType::BOOL) {
    const auto bad = std::find_if(raw.begin(), raw.end(), [](char b) { return b != 0 && b != 1; });
    if (bad != raw.end()) {
      return refused(input, "element " + std::to_string(bad - raw.begin()) +
                                " in raw_input_contents is the byte " +
                                std::to_string(static_cast<unsigned char>(*bad)) +
                                "; BOOL takes the bytes 0 and 1");
    }
  }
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

// The tensor of the values in the typed field of `dtype` (as decoded), the only field that holds
// any.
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
    default: {  // STRING
      const auto& field = contents.bytes_contents();
      StatusOr<impl::TensorShape> shape =
          impl::shape_for_elements(input.name(), dims_of(input), folded, field.size());
      if (!shape.ok()) return shape.status();
      return impl::make_string_tensor(shape.value().rows, shape.value().cols,
                                      std::vector<std::string>(field.begin(), field.end()));
    }
  }
}

StatusOr<Tensor> decode_input(const inference::ModelInferRequest& request, int index) {
  const Input& input = request.inputs(index);
  const DataType sent = OipCodec::oip_dtype_to_zyvo(input.datatype());
  if (sent == DataType::UNSPECIFIED) {
    return invalid_input("unknown datatype '" + input.datatype() + "' for input '" + input.name() +
                         "'");
  }
  StatusOr<impl::FoldedShape> folded = impl::fold_shape(input.name(), dims_of(input));
  if (!folded.ok()) return folded.status();
  const DataType dtype = sent == DataType::BYTES ? DataType::STRING : sent;
  const std::string_view own_field = field_of(dtype);
  const std::string_view filled = first_filled(input.contents());
  if (index < request.raw_input_contents_size()) {
    if (dtype == DataType::STRING) {
      // Raw bytes carry no string boundaries; strings travel in bytes_contents only.
      return refused(input, "of datatype " + input.datatype() +
                                " must use bytes_contents, not raw_input_contents");
    }
    if (!filled.empty()) {
      return refused(input, "has values in both raw_input_contents and " + std::string(filled));
    }
    return from_raw_bytes(input, dtype, folded.value(), request.raw_input_contents(index));
  }
  if (own_field.empty() && !filled.empty()) {
    return refused(input, "of datatype " + input.datatype() + " must use raw_input_contents, not " +
                              std::string(filled));
  }
  if (const std::string_view foreign = first_filled(input.contents(), own_field);
      !foreign.empty()) {
    return refused(input, "of datatype " + input.datatype() + " has values in " +
                              std::string(foreign) + ", not " + std::string(own_field));
  }
  if (filled.empty()) {
    return impl::tensor_without_data(input.name(), impl::decoded_type(dtype), folded.value());
  }
  return from_contents(input, dtype, folded.value());
}

}  // namespace

StatusOr<TensorMap> OipCodec::decode_grpc_request(const inference::ModelInferRequest& request) {
  if (request.raw_input_contents_size() > request.inputs_size()) {
    const int entries = request.raw_input_contents_size();
    const int inputs = request.inputs_size();
    return invalid_input("raw_input_contents has " + std::to_string(entries) +
                         (entries == 1 ? " entry" : " entries") + " for " + std::to_string(inputs) +
                         (inputs == 1 ? " input" : " inputs"));
  }
  TensorMap tensors;
  for (int i = 0; i < request.inputs_size(); ++i) {
    StatusOr<Tensor> tensor = decode_input(request, i);
    if (!tensor.ok()) return tensor.status();
    tensors.insert_or_assign(request.inputs(i).name(), std::move(tensor).value());
  }
  return tensors;
}

}  // namespace zyvo_server
