// Open Inference Protocol (KServe v2) codec: REST JSON bodies and gRPC messages to and from named
// runtime tensors. Called by the REST inference handler, the metadata routes and the gRPC service.
// Every member is static; any number of threads may call at once (the JSON decoder keeps one
// parser per thread, so it is not re-entered on one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/data_type.h"
#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/core/tensor.h"

namespace inference {
class ModelInferRequest;
class ModelInferResponse;
}  // namespace inference

namespace zyvo::rt::impl {
class BudgetHold;
}  // namespace zyvo::rt::impl

namespace zyvo_server {

class OipCodec {
 public:
  // Datatype name ("FP32", "STRING", ...) to element type; exact and case-sensitive, UNSPECIFIED
  // for any other text.
  static zyvo::rt::DataType oip_dtype_to_zyvo(std::string_view name);
  // Element type to datatype name; BYTES, UNSPECIFIED and every value above BYTES give "BYTES".
  // The view refers to a static string.
  static std::string_view zyvo_to_oip_dtype(zyvo::rt::DataType dtype);

  // Decodes the "inputs" of a REST inference request body into tensors keyed by input name (a
  // later input of a name replaces an earlier one). Every failure is INVALID_ARGUMENT with a
  // message for the client; a failed result holds no tensors. "data" is flat or nested exactly
  // as the shape (never ragged) and read in row-major order, each element exactly as sent: a
  // value of another JSON kind than the datatype takes, or outside its range, is refused with
  // the input's name and the element's place, and so is an element count that the shape (a -1
  // filled from the count) does not take exactly. In FP16, FP32 and FP64 data, null and the bare
  // NaN, Infinity and -Infinity are NaN and the infinities. BYTES data is text and decodes as
  // STRING; FP16 numbers go to their nearest halves and decode as FLOAT32 of those. An input
  // without "data" (or with null) is refused unless its shape holds no elements. Shapes are
  // checked before anything is allocated for them: a dimension below -1, a -1 that cannot be
  // filled, or more than 2^31 - 1 elements is refused with the input's name. A key repeated in
  // an object of the body (outside "data", whose objects are refused as elements) is "duplicate
  // key 'k'", with " in input 'x'" inside an input or " in 'outputs'" inside another root member.
  // A body that is not one JSON value (cut short, followed by more) is "invalid JSON body".
  static zyvo::rt::StatusOr<zyvo::rt::TensorMap> parse_infer_request_json(std::string_view body);
  // The same, also handing over in `fields` (when not null) what the request-field reader
  // (read_request_fields) needs of the body, from the same pass: a JSON object text holding the
  // root's "id" and "outputs" members as written, all of them in body order. When another root
  // member besides the decoded "inputs" is not valid JSON, `fields` is empty, as the body then
  // is not one JSON value. Only set on success.
  static zyvo::rt::StatusOr<zyvo::rt::TensorMap> parse_infer_request_json(std::string_view body,
                                                                          std::string* fields);
  // The same, where `readable` bytes (at least body.size()) may be read from body.data(), such as
  // the capacity of the string holding the body: when they leave room for the parser's padding
  // behind the body, it is parsed where it lies instead of from a copy. Each thread keeps one
  // parser for the bodies it decodes. `sent` (when not null) receives each input's name,
  // datatype and shape as the body gives them, in body order, a repeated name included.
  static zyvo::rt::StatusOr<zyvo::rt::TensorMap> parse_infer_request_json(
      std::string_view body, size_t readable, std::string* fields,
      std::vector<zyvo::rt::InputSpec>* sent = nullptr);
  // The room behind a body that lets the overload above parse it where it lies.
  static constexpr size_t kJsonPadding = 64;

  // The body of a successful REST inference response: compact JSON with "id" (only when not
  // empty), "model_name" and "outputs", one object per output in `specs` order (every output in
  // map order when `specs` is empty; outputs that no spec names are left out). Integer datatypes
  // are written as JSON integers, exactly; other numbers from doubles, NaN and infinities as null.
  // Fails with RUNTIME_ERROR when a string of the body (model name, id, output name or STRING
  // value) is not valid UTF-8. With a `hold`, a body of kChargedBytes or more is held from the
  // server's working-memory budget as it is written (what the body holds when it is returned);
  // when the budget cannot give it, fails with UNAVAILABLE.
  static zyvo::rt::StatusOr<std::string> build_infer_response_json(
      const std::string& model_name, const std::string& id, const zyvo::rt::TensorMap& outputs,
      const std::vector<zyvo::rt::OutputSpec>& specs, zyvo::rt::impl::BudgetHold* hold = nullptr);

  // Decodes the inputs of a gRPC inference request (typed contents or raw_input_contents entry i
  // for input i, never both) under the same shape rules, limits and exactness as the JSON
  // decoder: a raw entry must hold exactly the bytes the shape needs (BOOL bytes 0 or 1), the
  // one typed field of the datatype exactly its elements, each within its datatype's range.
  // BYTES decodes from bytes_contents as STRING; FP16, raw only, as FLOAT32 of its halves. More
  // raw entries than inputs, values in another field than the datatype's, and an input without
  // values whose shape holds elements are refused. Failures are INVALID_ARGUMENT.
  static zyvo::rt::StatusOr<zyvo::rt::TensorMap> decode_grpc_request(
      const inference::ModelInferRequest& request);

  // Fills `response` (expected empty) with the chosen outputs, chosen and ordered as in
  // build_infer_response_json. Sparse outputs are sent dense. When every chosen output is numeric
  // they all travel in raw_output_contents, entry k for output k; when any is STRING, every output
  // travels in its typed contents and raw_output_contents stays empty. Never fails.
  static void encode_grpc_response(const std::string& model_name, const std::string& model_version,
                                   const std::string& id, const zyvo::rt::TensorMap& outputs,
                                   const std::vector<zyvo::rt::OutputSpec>& specs,
                                   inference::ModelInferResponse* response);
};

}  // namespace zyvo_server
