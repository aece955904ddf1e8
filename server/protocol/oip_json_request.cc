// Decoding of REST inference request bodies with simdjson's On-Demand API. Only "inputs" and,
// per input, "name", "datatype", "shape" and "data" are decoded; the other members are read as
// text, for the keys their objects repeat. A key repeated in any object outside "data" refuses
// the body. Strings are unescaped at most once each, as the parser's string buffer requires.
#include "server/protocol/oip_json_request.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol/data_nesting.h"
#include "server/protocol/json_element_reader.h"
#include "server/protocol/json_keys.h"
#include "server/protocol/json_parsers.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_elements.h"
#include "server/protocol/oip_shape.h"
#include "server/protocol/oip_tensors.h"

namespace zyvo_server {
namespace {

namespace od = simdjson::ondemand;
using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Status;
using zyvo::rt::StatusOr;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

constexpr size_t kMaxDepth = impl::kJsonMaxDepth;
// Nesting depth of an input's "data" array: root object, "inputs", the input object, "data".
constexpr size_t kDataDepth = 4;
constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

constexpr std::string_view kInvalidBody = "invalid JSON body";
constexpr std::string_view kMissingInputs = "missing 'inputs' field";
constexpr std::string_view kInputsNotArray = "'inputs' must be an array";
constexpr std::string_view kExpectedString = "expected string value in data";

Status invalid(std::string_view message) { return Status(ErrorCode::INVALID_ARGUMENT, message); }

Status invalid_for(std::string_view name, std::string_view what) {
  std::string message = "input '";
  message.append(name).append("' ").append(what);
  return invalid(message);
}

// The refusal of an element that read_element did not take: what it is, or "invalid JSON body"
// for a literal that is not well-formed. Kept out of line: the element loop only calls it to fail.
[[gnu::cold, gnu::noinline]] Status element_refused(std::string_view name, uint64_t index,
                                                    DataType dtype, od::value& value,
                                                    std::optional<od::json_type> type) {
  std::string found;
  if (!impl::describe_value(value, type, found)) return invalid(kInvalidBody);
  return invalid(impl::element_refusal(name, index, found, dtype));
}

// The element bytes of one numeric input, written in place as they are decoded. With a declared
// shape the buffer is sized once for it (never beyond what the body can carry: every element takes
// at least two of its bytes) and elements past rows x cols are only counted, the request being
// refused for them once they are; with a -1 to fill it doubles as it runs out.
class ElementBuffer {
 public:
  ElementBuffer(size_t width, impl::FoldedShape folded, size_t body_size) : width_(width) {
    if (folded.rows >= 0 && folded.cols >= 0) {
      limit_ = static_cast<uint64_t>(folded.rows * folded.cols);
      grow_to(std::min<uint64_t>(limit_, body_size / 2 + 1));
    }
  }

  // The zeroed slot of the next element, or null when the element is past the declared shape.
  unsigned char* next() {
    const uint64_t index = count_++;
    if (index >= limit_) return nullptr;
    if (index >= slots_) grow_to(std::min<uint64_t>(limit_, std::max<uint64_t>(2 * slots_, 64)));
    return bytes_.data() + index * width_;
  }

  // Elements decoded so far, those past the declared shape included.
  uint64_t count() const { return count_; }

  // The first `elements` elements (at most count()).
  std::vector<unsigned char> take(uint64_t elements) {
    bytes_.resize(elements * width_);
    return std::move(bytes_);
  }

 private:
  void grow_to(uint64_t slots) {
    bytes_.resize(slots * width_);
    slots_ = slots;
  }

  size_t width_;
  uint64_t limit_ = std::numeric_limits<uint64_t>::max();
  uint64_t slots_ = 0;
  uint64_t count_ = 0;
  std::vector<unsigned char> bytes_;
};

// Visits the values of `array` (at `level` of the data, 0 for the data array itself) in row-major
// order, nested arrays included, handing each to `leaf` (value, its JSON type when it begins a
// JSON value), which returns false once it has set `failure`, and follows the nesting in
// `nesting`: the input `name` is refused where it turns ragged. False with `failure` set when
// the data is refused.
template <typename Leaf>
bool walk_data(od::array array, size_t level, std::string_view name, impl::DataNesting& nesting,
               Leaf& leaf, Status& failure) {
  nesting.enter(level);
  uint64_t count = 0;
  bool arrays = false;  // what this array's first element is, and so every other one
  for (auto element : array) {
    od::value value;
    if (element.get(value) != simdjson::SUCCESS) {
      failure = invalid(kInvalidBody);
      return false;
    }
    od::json_type type{};
    const bool typed = value.type().get(type) == simdjson::SUCCESS;
    const bool is_array = typed && type == od::json_type::array;
    if (count++ == 0 ? !nesting.first_element(level, is_array) : is_array != arrays) {
      failure = impl::DataNesting::mixed(name, level);
      return false;
    }
    arrays = is_array;
    if (is_array) {
      od::array inner;
      if (kDataDepth + level + 1 > kMaxDepth || value.get_array().get(inner) != simdjson::SUCCESS) {
        failure = invalid(kInvalidBody);
        return false;
      }
      if (!walk_data(inner, level + 1, name, nesting, leaf, failure)) return false;
      continue;
    }
    if (!leaf(value, typed ? std::optional<od::json_type>(type) : std::nullopt)) return false;
  }
  uint64_t previous = 0;
  if (!nesting.closed(level, count, previous)) {
    failure = impl::DataNesting::uneven(name, level, previous, count);
    return false;
  }
  return true;
}

// Walks `data` with `leaf`, then holds its nesting to `dims`.
template <typename Leaf>
Status read_data(od::array data, std::string_view name, std::span<const int64_t> dims, Leaf& leaf,
                 Status& failure) {
  impl::DataNesting nesting;
  if (!walk_data(data, 0, name, nesting, leaf, failure)) return failure;
  return nesting.check_shape(name, dims);
}

// Decodes one input's "data" array into a tensor of `dtype` (as sent; the tensor holds
// decoded_type of it): a -1 of `folded` filled from the number of elements found, which must then
// be exactly rows x cols. `dims` as sent, for the nesting and messages.
StatusOr<Tensor> tensor_from_json_data(od::array data, DataType dtype, std::string_view name,
                                       std::span<const int64_t> dims, impl::FoldedShape folded,
                                       size_t body_size) {
  const DataType stored = impl::decoded_type(dtype);
  Status failure;
  if (stored == DataType::STRING) {
    std::vector<std::string> strings;
    auto leaf = [&](od::value& value, std::optional<od::json_type>) {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) {
        failure = invalid(kExpectedString);
        return false;
      }
      strings.emplace_back(text);
      return true;
    };
    Status status = read_data(data, name, dims, leaf, failure);
    if (!status.ok()) return status;
    StatusOr<impl::TensorShape> shape =
        impl::shape_for_elements(name, dims, folded, static_cast<int64_t>(strings.size()));
    if (!shape.ok()) return shape.status();
    return impl::make_string_tensor(shape.value().rows, shape.value().cols, std::move(strings));
  }

  ElementBuffer elements(zyvo::rt::elem_size(stored), folded, body_size);
  auto leaf = [&](od::value& value, std::optional<od::json_type> type) {
    unsigned char past_the_shape[8];
    unsigned char* slot = elements.next();
    if (impl::read_element(dtype, value, slot != nullptr ? slot : past_the_shape)) return true;
    failure = element_refused(name, elements.count() - 1, dtype, value, type);
    return false;
  };
  Status status = read_data(data, name, dims, leaf, failure);
  if (!status.ok()) return status;
  StatusOr<impl::TensorShape> shape =
      impl::shape_for_elements(name, dims, folded, static_cast<int64_t>(elements.count()));
  if (!shape.ok()) return shape.status();
  const impl::TensorShape s = shape.value();
  return Tensor::from_raw(stored, s.rows, s.cols,
                          elements.take(static_cast<uint64_t>(s.elements())));
}

// The first occurrence of each member of one input object, read in one pass.
struct InputMembers {
  bool has_name = false;
  bool name_is_string = false;
  std::string name;
  bool has_datatype = false;
  bool datatype_is_string = false;
  std::string datatype;
  bool has_shape = false;
  bool shape_is_array = false;
  bool shape_is_integers = true;
  std::vector<int64_t> dims;
  size_t data_index = kNotFound;            // position of the first "data" member among the fields
  std::optional<std::string> repeated_key;  // the first key repeated in the object or inside it
};

bool read_string(od::value& value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

// What decoding an input's "data" takes from its other members: the datatype as sent and the
// folded shape, or the first thing wrong with the members read so far.
struct DecodingPlan {
  DataType dtype;
  impl::FoldedShape folded;
};

// "input 'x'", or "an input" for one without a usable name.
std::string input_place(const InputMembers& m) {
  return m.has_name && m.name_is_string ? "input '" + m.name + "'" : "an input";
}

StatusOr<DecodingPlan> decoding_plan(const InputMembers& m) {
  if (m.repeated_key) return invalid(impl::duplicate_key_message(*m.repeated_key, input_place(m)));
  if (!m.has_name || !m.name_is_string) return invalid("input missing 'name'");
  if (!m.has_datatype || !m.datatype_is_string) return invalid_for(m.name, "missing 'datatype'");
  const DataType dtype = OipCodec::oip_dtype_to_zyvo(m.datatype);
  if (dtype == DataType::UNSPECIFIED) return invalid("unknown datatype '" + m.datatype + "'");
  if (!m.has_shape || !m.shape_is_array) return invalid_for(m.name, "missing 'shape'");
  if (!m.shape_is_integers) return invalid("shape must be integer array");
  StatusOr<impl::FoldedShape> folded = impl::fold_shape(m.name, m.dims);
  if (!folded.ok()) return folded.status();
  return DecodingPlan{dtype, folded.value()};
}

// The JSON text of `value` as written in the body (a scalar may keep trailing white space).
simdjson::error_code raw_text(od::value value, std::string_view& out) {
  od::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type == od::json_type::object) {
    od::object object;
    if (auto error = value.get_object().get(object)) return error;
    return object.raw_json().get(out);
  }
  if (type == od::json_type::array) {
    od::array array;
    if (auto error = value.get_array().get(array)) return error;
    return array.raw_json().get(out);
  }
  out = value.raw_json_token();
  return simdjson::SUCCESS;
}

// Reads each member once, and records the first key repeated in the object or in a member the
// decoder does not decode (its "parameters", say). With `eager` (the one-pass reading) the first
// "data" is decoded into it where it is met, which fails unless the members before it make a
// plan, and a repeated key fails at once: the two-pass reading names it.
Status read_members(od::object& input, InputMembers& m, std::optional<Tensor>* eager,
                    size_t body_size) {
  size_t index = 0;
  impl::KeySet<std::string_view> keys;  // views into the parser's string buffer
  for (auto field_result : input) {
    od::field field;
    std::string_view key;
    if (std::move(field_result).get(field) != simdjson::SUCCESS ||
        field.unescaped_key().get(key) != simdjson::SUCCESS) {
      return invalid(kInvalidBody);
    }
    if (!keys.insert(key) && !m.repeated_key) {
      if (eager != nullptr) return invalid(kInvalidBody);
      m.repeated_key.emplace(key);
    }
    if (key == "name" && !m.has_name) {
      m.has_name = true;
      m.name_is_string = read_string(field.value(), m.name);
    } else if (key == "datatype" && !m.has_datatype) {
      m.has_datatype = true;
      m.datatype_is_string = read_string(field.value(), m.datatype);
    } else if (key == "shape" && !m.has_shape) {
      m.has_shape = true;
      od::array dims;
      if (field.value().get_array().get(dims) == simdjson::SUCCESS) {
        m.shape_is_array = true;
        for (auto dim_result : dims) {
          od::value dim_value;
          if (dim_result.get(dim_value) != simdjson::SUCCESS) return invalid(kInvalidBody);
          int64_t dim = 0;
          if (dim_value.get_int64().get(dim) != simdjson::SUCCESS) {
            m.shape_is_integers = false;
          } else if (m.shape_is_integers) {
            m.dims.push_back(dim);
          }
        }
      }
    } else if (key == "data" && m.data_index == kNotFound) {
      m.data_index = index;
      if (eager != nullptr) {
        StatusOr<DecodingPlan> plan = decoding_plan(m);
        if (!plan.ok()) return plan.status();
        od::array data;
        if (field.value().get_array().get(data) != simdjson::SUCCESS) return invalid(kInvalidBody);
        StatusOr<Tensor> tensor = tensor_from_json_data(data, plan.value().dtype, m.name, m.dims,
                                                        plan.value().folded, body_size);
        if (!tensor.ok()) return tensor.status();
        *eager = std::move(tensor).value();
      }
    } else if (key != "name" && key != "datatype" && key != "shape" && key != "data") {
      std::string_view text;
      if (raw_text(field.value(), text) != simdjson::SUCCESS) return invalid(kInvalidBody);
      impl::JsonScan scan = impl::json_scan(text);
      if (scan.repeated_key && !m.repeated_key) {
        if (eager != nullptr) return invalid(kInvalidBody);
        m.repeated_key = std::move(scan.repeated_key);
      }
    }
    ++index;
  }
  return Status();
}

// The value of the field at `index` of `object`, reached again after a first pass (keys are not
// unescaped a second time).
simdjson::error_code field_at(od::object& object, size_t index, od::value& out) {
  bool unused = false;
  if (auto error = object.reset().get(unused)) return error;
  size_t i = 0;
  for (auto field_result : object) {
    od::field field;
    if (auto error = std::move(field_result).get(field)) return error;
    if (i++ == index) {
      out = field.value();
      return simdjson::SUCCESS;
    }
  }
  return simdjson::NO_SUCH_FIELD;
}

// Where decoded inputs go: the tensors by name, and (when not null) each input's name, datatype
// and shape as sent, in body order.
struct DecodedInputs {
  TensorMap& tensors;
  std::vector<zyvo::rt::InputSpec>* sent;

  void keep(const InputMembers& m, Tensor tensor) {
    if (sent != nullptr) {
      sent->push_back(zyvo::rt::InputSpec{m.name, OipCodec::oip_dtype_to_zyvo(m.datatype), m.dims});
    }
    tensors.insert_or_assign(m.name, std::move(tensor));
  }
};

// Decodes one input object into `out`. `one_pass`: its "data" is decoded where the pass over
// its members meets it, and an input without one fails (the two-pass reading then answers).
Status decode_input(od::object& input, size_t body_size, DecodedInputs& out, bool one_pass) {
  InputMembers m;
  std::optional<Tensor> eager;
  Status status = read_members(input, m, one_pass ? &eager : nullptr, body_size);
  if (!status.ok()) return status;
  if (one_pass) {
    // The plan was made from the members before "data", and later occurrences do not count.
    if (!eager) return invalid(kInvalidBody);
    out.keep(m, std::move(*eager));
    return Status();
  }
  StatusOr<DecodingPlan> plan = decoding_plan(m);
  if (!plan.ok()) return plan.status();
  const DataType dtype = plan.value().dtype;
  const impl::FoldedShape folded = plan.value().folded;

  // "data": null is no data, as is an input without it (or with it misspelt); any other value must
  // be an array.
  if (m.data_index != kNotFound) {
    od::value value;
    od::json_type type;
    if (field_at(input, m.data_index, value) != simdjson::SUCCESS ||
        value.type().get(type) != simdjson::SUCCESS) {
      return invalid(kInvalidBody);
    }
    if (type == od::json_type::array) {
      od::array data;
      if (value.get_array().get(data) != simdjson::SUCCESS) return invalid(kInvalidBody);
      StatusOr<Tensor> tensor =
          tensor_from_json_data(data, dtype, m.name, m.dims, folded, body_size);
      if (!tensor.ok()) return tensor.status();
      out.keep(m, std::move(tensor).value());
      return Status();
    }
    std::string found;
    if (!impl::describe_value(value, type, found)) return invalid(kInvalidBody);
    if (found != "null") return invalid_for(m.name, "data is " + found + ", not an array");
  }

  StatusOr<Tensor> empty = impl::tensor_without_data(m.name, impl::decoded_type(dtype), folded);
  if (!empty.ok()) return empty.status();
  out.keep(m, std::move(empty).value());
  return Status();
}

StatusOr<TensorMap> decode_inputs(od::array inputs, size_t body_size, bool one_pass,
                                  std::vector<zyvo::rt::InputSpec>* sent) {
  TensorMap tensors;
  if (sent != nullptr) sent->clear();
  DecodedInputs out{tensors, sent};
  for (auto input_result : inputs) {
    od::value value;
    if (input_result.get(value) != simdjson::SUCCESS) return invalid(kInvalidBody);
    od::object input;
    if (value.get_object().get(input) != simdjson::SUCCESS) {
      return invalid("each input must be an object");
    }
    Status status = decode_input(input, body_size, out, one_pass);
    if (!status.ok()) return status;
  }
  return tensors;
}

}  // namespace

StatusOr<TensorMap> OipCodec::parse_infer_request_json(std::string_view body) {
  return parse_infer_request_json(body, body.size(), nullptr);
}

StatusOr<TensorMap> OipCodec::parse_infer_request_json(std::string_view body, std::string* fields) {
  return parse_infer_request_json(body, body.size(), fields);
}

namespace {

// Strips a byte-order mark and refuses bodies beyond the parser's reach; else nullopt and the
// body to read.
std::optional<Status> prepare_body(std::string_view& body, size_t& readable) {
  if (body.size() >= 3 && std::memcmp(body.data(), "\xEF\xBB\xBF", 3) == 0) {
    body.remove_prefix(3);
    readable -= 3;
  }
  if (body.size() >= (uint64_t{1} << 32)) return invalid(kInvalidBody);
  return std::nullopt;
}

// One reading of a whole body. The root's members are read first ("inputs" skipped), then
// "inputs" is reached again and decoded. Two-pass: each input's "data" likewise, after the other
// members of its object. One-pass: each "data" is decoded where its object's pass meets it, which
// saves skipping the large arrays once more. Only the two-pass reading's failures are answers:
// when the one-pass reading fails in any way, the body is read again in two passes. An input that
// the one-pass reading decodes meets the same values in the same order (its "data" array's end is
// where skipping it ends), so the two readings give the same tensors.
StatusOr<TensorMap> decode_body(impl::KeptParser& parser, std::string_view body, size_t readable,
                                std::string* fields, std::vector<zyvo::rt::InputSpec>* sent,
                                bool one_pass) {
  od::document doc;
  if (parser.iterate(body, readable, doc) != simdjson::SUCCESS) return invalid(kInvalidBody);
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) {
    // Another JSON value has no "inputs"; what is not one JSON value is no body.
    return invalid(nlohmann::json::accept(body) ? kMissingInputs : kInvalidBody);
  }

  // First pass: where "inputs" is, and whether the root object ends the document; along the
  // way the keys repeated at the root or inside its other members, the texts of "id" and
  // "outputs" for the field reader, and whether every other member (skipped here, so not
  // validated by this decoder) is valid JSON.
  size_t inputs_index = kNotFound;
  size_t index = 0;
  std::string field_text = "{";
  bool members_valid = true;
  impl::KeySet<std::string_view> keys;  // views into the parser's string buffer
  for (auto field_result : root) {
    od::field field;
    std::string_view key;
    if (std::move(field_result).get(field) != simdjson::SUCCESS ||
        field.unescaped_key().get(key) != simdjson::SUCCESS) {
      return invalid(kInvalidBody);
    }
    if (!keys.insert(key)) return invalid(impl::duplicate_key_message(key, ""));
    if (key == "inputs") inputs_index = index;
    ++index;
    if (key == "inputs") continue;
    std::string_view text;
    if (raw_text(field.value(), text) != simdjson::SUCCESS) return invalid(kInvalidBody);
    impl::JsonScan scan = impl::json_scan(text);
    if (scan.repeated_key) {
      return invalid(impl::duplicate_key_message(*scan.repeated_key, "'" + std::string(key) + "'"));
    }
    if (fields == nullptr) continue;
    if (key == "id" || key == "outputs") {
      if (field_text.size() > 1) field_text += ',';
      field_text += key == "id" ? "\"id\":" : "\"outputs\":";
      field_text.append(text);
    } else if (!scan.valid) {
      members_valid = false;
    }
  }
  const char* location = nullptr;
  if (doc.current_location().get(location) != simdjson::OUT_OF_BOUNDS) {
    return invalid(kInvalidBody);  // content after the root object
  }
  if (inputs_index == kNotFound) return invalid(kMissingInputs);

  od::value inputs_value;
  if (field_at(root, inputs_index, inputs_value) != simdjson::SUCCESS) return invalid(kInvalidBody);
  od::array inputs;
  if (inputs_value.get_array().get(inputs) != simdjson::SUCCESS) return invalid(kInputsNotArray);
  StatusOr<TensorMap> decoded = decode_inputs(inputs, body.size(), one_pass, sent);
  if (decoded.ok() && fields != nullptr) {
    *fields = members_valid ? std::move(field_text) + "}" : std::string();
  }
  return decoded;
}

}  // namespace

StatusOr<TensorMap> OipCodec::parse_infer_request_json(std::string_view body, size_t readable,
                                                       std::string* fields,
                                                       std::vector<zyvo::rt::InputSpec>* sent) {
  if (auto refused = prepare_body(body, readable)) return *refused;
  impl::JsonParserLease lease(body.size());  // outlives the documents and their views
  impl::KeptParser& parser = lease.parser();
  StatusOr<TensorMap> decoded = decode_body(parser, body, readable, fields, sent, true);
  if (decoded.ok()) return decoded;
  return decode_body(parser, body, readable, fields, sent, false);
}

namespace impl {

StatusOr<TensorMap> parse_infer_request_json_two_pass(std::string_view body, std::string* fields) {
  size_t readable = body.size();
  if (auto refused = prepare_body(body, readable)) return *refused;
  impl::JsonParserLease lease(body.size());
  impl::KeptParser& parser = lease.parser();
  return decode_body(parser, body, readable, fields, nullptr, false);
}

}  // namespace impl

}  // namespace zyvo_server
