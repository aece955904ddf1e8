// Encoding of gRPC inference responses. The protocol wants either raw_output_contents with one
// entry per output, in output order, and no typed contents, or typed contents only; so a response
// whose outputs are all numeric goes raw, and one with any STRING output goes typed throughout.
// FP16, BYTES and types without a typed field travel in typed form as one bytes_contents entry
// holding their raw elements (the form the request decoder reads for them).
#include <cstring>
#include <string>
#include <vector>

#include "proto/open_inference_grpc.pb.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_tensors.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::Tensor;
using Output = inference::ModelInferResponse::InferOutputTensor;

// Size of a numeric tensor's packed elements, used to allocate the destination before
// write_element_bytes fills it. A 2 x 3 FLOAT32 tensor gives 6 * 4 = 24 bytes. STRING tensors take
// another path and never reach this.
size_t byte_count(const Tensor& tensor) {
  return static_cast<size_t>(impl::element_count(tensor)) * zyvo::rt::elem_size(tensor.dtype);
}

// Element is the width stored in the tensor, while the protobuf field may be wider, so Add
// converts each value: an int8_t byte 0xFF arrives in int_contents as -1, not 255.
template <typename Element, typename Field>
void add_values(const std::vector<unsigned char>& bytes, Field* field) {
  const size_t n = bytes.size() / sizeof(Element);
  field->Reserve(static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    Element value;
    // Copying avoids reading unsigned char storage through an Element pointer, which the aliasing
    // rules forbid.
    std::memcpy(&value, bytes.data() + i * sizeof(Element), sizeof value);
    field->Add(value);
  }
}

void write_typed(const Tensor& tensor, inference::InferTensorContents* contents) {
  // Strings have no fixed element width, so they are handled before the byte buffer below is
  // sized, with one bytes_contents entry per element.
  if (tensor.dtype == DataType::STRING) {
    const int64_t n = impl::element_count(tensor);
    contents->mutable_bytes_contents()->Reserve(static_cast<int>(n));
    for (int64_t i = 0; i < n; ++i) contents->add_bytes_contents(impl::string_at(tensor, i));
    return;
  }
  std::vector<unsigned char> bytes(byte_count(tensor));
  impl::write_element_bytes(tensor, bytes.data());
  // Each case's template argument must match the stored width of its dtype, because add_values
  // derives the count from it: 6 bytes of INT16 make 3 values.
  switch (tensor.dtype) {
    case DataType::BOOL: {
      auto* field = contents->mutable_bool_contents();
      field->Reserve(static_cast<int>(bytes.size()));
      for (const unsigned char b : bytes) field->Add(b != 0);
      return;
    }
    case DataType::INT8:
      add_values<int8_t>(bytes, contents->mutable_int_contents());
      return;
    case DataType::INT16:
      add_values<int16_t>(bytes, contents->mutable_int_contents());
      return;
    case DataType::INT32:
      add_values<int32_t>(bytes, contents->mutable_int_contents());
      return;
    case DataType::INT64:
      add_values<int64_t>(bytes, contents->mutable_int64_contents());
      return;
    case DataType::UINT8:
      add_values<uint8_t>(bytes, contents->mutable_uint_contents());
      return;
    case DataType::UINT16:
      add_values<uint16_t>(bytes, contents->mutable_uint_contents());
      return;
    case DataType::UINT32:
      add_values<uint32_t>(bytes, contents->mutable_uint_contents());
      return;
    case DataType::UINT64:
      add_values<uint64_t>(bytes, contents->mutable_uint64_contents());
      return;
    case DataType::FLOAT32:
      add_values<float>(bytes, contents->mutable_fp32_contents());
      return;
    case DataType::FLOAT64:
      add_values<double>(bytes, contents->mutable_fp64_contents());
      return;
    // Unlike STRING, the whole tensor becomes a single entry. A dtype added without its own case
    // also lands here.
    default:
      contents->add_bytes_contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
  }
}

}  // namespace

// Appends to `response` without clearing it, so the raw entries pair with the outputs by index
// only if it arrives with neither.
void OipCodec::encode_grpc_response(const std::string& model_name, const std::string& model_version,
                                    const std::string& id, const zyvo::rt::TensorMap& outputs,
                                    const std::vector<zyvo::rt::OutputSpec>& specs,
                                    inference::ModelInferResponse* response) {
  response->set_model_name(model_name);
  if (!model_version.empty()) response->set_model_version(model_version);
  if (!id.empty()) response->set_id(id);

  const std::vector<impl::NamedTensor> chosen = impl::chosen_outputs(outputs, specs);
  bool typed = false;
  // This scan has to finish before anything is written: with a FLOAT32 output followed by a STRING
  // one, the first must already go typed.
  for (const auto& entry : chosen) typed = typed || entry.second->dtype == DataType::STRING;

  for (const auto& [name, tensor] : chosen) {
    Output* out = response->add_outputs();
    out->set_name(*name);
    out->set_datatype(std::string(zyvo_to_oip_dtype(tensor->dtype)));
    // The shape sent has two dimensions even for a single row or column, e.g. [1, 4].
    out->add_shape(tensor->rows);
    out->add_shape(tensor->cols);
    if (typed) {
      write_typed(*tensor, out->mutable_contents());
      continue;
    }
    // Added in the same iteration as its output, even when the tensor has no elements, which keeps
    // both lists aligned.
    std::string* raw = response->add_raw_output_contents();
    // write_element_bytes receives only a pointer, so the string must have its full size first.
    raw->resize(byte_count(*tensor));
    impl::write_element_bytes(*tensor, reinterpret_cast<unsigned char*>(raw->data()));
  }
}

}  // namespace zyvo_server
