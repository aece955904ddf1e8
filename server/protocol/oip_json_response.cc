// The body of a successful REST inference response, written straight into one string in the form
// nlohmann-json's compact dump gives (members in sorted order, its number formatting and string
// escaping), without building a value tree of one node per element first; integer datatypes are
// written as JSON integers, exactly. Every string is checked to be valid UTF-8 before anything is
// written. A large body is held from the server's working-memory budget as it is written.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/core/element_read.h"
#include "runtime/core/exception_status.h"
#include "runtime/core/working_memory.h"
#include "server/protocol/json_text.h"
#include "server/protocol/oip_codec.h"
#include "server/protocol/oip_tensors.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::Tensor;
using zyvo::rt::TensorLayout;

// The most text one element takes with the comma before it: a double in nlohmann-json's form
// ("-1.2345678901234567e-308", or "-0.0000" and 17 digits), a 64-bit integer, a string's bytes
// each escaped as \u00xx and its quotation marks.
constexpr uint64_t kNumberText = 25;
constexpr uint64_t kIntegerText = 21;
uint64_t string_text(size_t bytes) { return 6 * static_cast<uint64_t>(bytes) + 3; }
// Elements written between two checks of the room left.
constexpr int64_t kBlock = 4096;
// A body's hold grows by whole steps, so that the shared budget is asked once a step.
constexpr uint64_t kHoldStep = uint64_t{1} << 20;

// The body's text and, where a hold is given (a body that may reach kChargedBytes), what it
// holds of the budget: every write first makes room for its most text, and the hold covers what
// the text has written (a large buffer's pages are resident once written) and, while it moves to
// a larger buffer, both copies.
class BodyText {
 public:
  BodyText(std::string& out, zyvo::rt::impl::BudgetHold* hold) : out_(out), hold_(hold) {}

  std::string& out() { return out_; }

  // Room for `need` more bytes. Throws StatusError UNAVAILABLE when the budget cannot hold them.
  void room(uint64_t need) {
    if (hold_ != nullptr) held_room(need);
  }

 private:
  void held_room(uint64_t need) {
    const uint64_t size = out_.size();
    const uint64_t want = size + need;
    if (want > out_.capacity()) {
      hold(size + want);
      out_.reserve(static_cast<size_t>(std::max<uint64_t>(want, 2 * uint64_t{out_.capacity()})));
    }
    if (want > hold_->bytes() || hold_->bytes() > want + kHoldStep) hold(want);
  }

  void hold(uint64_t bytes) { hold_->hold((bytes + kHoldStep - 1) / kHoldStep * kHoldStep); }

  std::string& out_;
  zyvo::rt::impl::BudgetHold* hold_;
};

// Calls write(i) for every i below n, making room for `most` bytes an element before each block.
template <typename Write>
void write_blocks(BodyText& text, int64_t n, uint64_t most, const Write& write) {
  for (int64_t start = 0; start < n; start += kBlock) {
    const int64_t end = std::min(n, start + kBlock);
    text.room(most * static_cast<uint64_t>(end - start));
    for (int64_t i = start; i < end; ++i) write(i);
  }
}

bool is_signed_integer(DataType dtype) {
  return dtype == DataType::INT8 || dtype == DataType::INT16 || dtype == DataType::INT32 ||
         dtype == DataType::INT64;
}

bool is_unsigned_integer(DataType dtype) {
  return dtype == DataType::UINT8 || dtype == DataType::UINT16 || dtype == DataType::UINT32 ||
         dtype == DataType::UINT64;
}

// Elements of an integer datatype, exactly, as JSON integers (never through a double, which
// would lose those beyond 2^53). `base` holds n elements of the type's width.
template <typename Integer>
void append_integers(BodyText& text, DataType dtype, const unsigned char* base, int64_t n) {
  std::string& out = text.out();
  const size_t width = zyvo::rt::elem_size(dtype);
  write_blocks(text, n, kIntegerText, [&](int64_t i) {
    if (i > 0) out += ',';
    Integer value = 0;  // sign-extended from the element's own width
    if constexpr (std::is_signed_v<Integer>) {
      switch (width) {
        case 1:
          value = zyvo::rt::impl::load_element<int8_t>(base, static_cast<size_t>(i));
          break;
        case 2:
          value = zyvo::rt::impl::load_element<int16_t>(base, static_cast<size_t>(i));
          break;
        case 4:
          value = zyvo::rt::impl::load_element<int32_t>(base, static_cast<size_t>(i));
          break;
        default:
          value = zyvo::rt::impl::load_element<int64_t>(base, static_cast<size_t>(i));
      }
    } else {
      std::memcpy(&value, base + static_cast<size_t>(i) * width, width);
    }
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
  });
}

// The elements of a numeric tensor, row-major: integer datatypes as integers, every other type
// read as a double.
void append_numbers(BodyText& text, const Tensor& tensor) {
  std::string& out = text.out();
  const int64_t n = impl::element_count(tensor);
  const bool signed_integers = is_signed_integer(tensor.dtype);
  if (signed_integers || is_unsigned_integer(tensor.dtype)) {
    std::vector<unsigned char> sparse;
    const auto* base = static_cast<const unsigned char*>(tensor.data());
    if (tensor.layout == TensorLayout::SPARSE_CSR) {
      sparse.resize(static_cast<size_t>(n) * zyvo::rt::elem_size(tensor.dtype));
      impl::write_element_bytes(tensor, sparse.data());
      base = sparse.data();
    }
    if (signed_integers) {
      append_integers<int64_t>(text, tensor.dtype, base, n);
    } else {
      append_integers<uint64_t>(text, tensor.dtype, base, n);
    }
    return;
  }
  if (tensor.layout == TensorLayout::DENSE) {
    const auto* base = static_cast<const unsigned char*>(tensor.data());
    write_blocks(text, n, kNumberText, [&](int64_t i) {
      if (i > 0) out += ',';
      impl::append_json_number(
          out, zyvo::rt::impl::read_element<double>(tensor.dtype, base, static_cast<size_t>(i)));
    });
    return;
  }
  for (int32_t r = 0; r < tensor.rows; ++r) {
    text.room(kNumberText * static_cast<uint64_t>(std::max(tensor.cols, 0)));
    for (int32_t c = 0; c < tensor.cols; ++c) {
      if (r > 0 || c > 0) out += ',';
      impl::append_json_number(out, tensor.get(r, c));
    }
  }
}

void append_output(BodyText& text, const std::string& name, const Tensor& tensor) {
  std::string& out = text.out();
  text.room(64 + string_text(name.size()));
  out += "{\"data\":[";
  if (tensor.dtype == DataType::STRING) {
    for (int64_t i = 0, n = impl::element_count(tensor); i < n; ++i) {
      const std::string& value = impl::string_at(tensor, i);
      text.room(string_text(value.size()));
      if (i > 0) out += ',';
      impl::append_json_string(out, value);
    }
  } else {
    append_numbers(text, tensor);
  }
  text.room(64 + string_text(name.size()));
  out += "],\"datatype\":";
  impl::append_json_string(out, OipCodec::zyvo_to_oip_dtype(tensor.dtype));
  out += ",\"name\":";
  impl::append_json_string(out, name);
  out += ",\"shape\":[";
  out += std::to_string(tensor.rows);
  out += ',';
  out += std::to_string(tensor.cols);
  out += "]}";
}

// Names the first string of the body that is not valid UTF-8, or returns an empty text when all
// are. Only strings that are valid UTF-8 are quoted, so the message can always be sent back as
// JSON.
std::string utf8_failure(const std::string& model_name, const std::string& id,
                         const std::vector<impl::NamedTensor>& chosen) {
  if (!simdjson::validate_utf8(model_name)) return "model name is not valid UTF-8";
  if (!simdjson::validate_utf8(id)) return "request id is not valid UTF-8";
  for (const auto& [name, tensor] : chosen) {
    if (!simdjson::validate_utf8(*name)) return "an output name is not valid UTF-8";
    if (tensor->dtype != DataType::STRING) continue;
    for (int64_t i = 0, n = impl::element_count(*tensor); i < n; ++i) {
      if (!simdjson::validate_utf8(impl::string_at(*tensor, i))) {
        return "output '" + *name + "' holds a string that is not valid UTF-8";
      }
    }
  }
  return std::string();
}

}  // namespace

zyvo::rt::StatusOr<std::string> OipCodec::build_infer_response_json(
    const std::string& model_name, const std::string& id, const zyvo::rt::TensorMap& outputs,
    const std::vector<zyvo::rt::OutputSpec>& specs, zyvo::rt::impl::BudgetHold* hold) {
  const std::vector<impl::NamedTensor> chosen = impl::chosen_outputs(outputs, specs);
  std::string failure = utf8_failure(model_name, id, chosen);
  if (!failure.empty()) {
    return zyvo::rt::StatusOr<std::string>(ErrorCode::RUNTIME_ERROR, std::move(failure));
  }
  // Room for the members and a number of up to 24 characters per element, up to 64 MiB; strings
  // and anything larger grow it as they come.
  uint64_t estimate = 64 + model_name.size() + id.size();
  // The most text the body can take: below kChargedBytes it is not held.
  uint64_t most = 64 + string_text(model_name.size()) + string_text(id.size());
  for (const auto& [name, tensor] : chosen) {
    const int64_t n = impl::element_count(*tensor);
    estimate += 64 + name->size() + 24 * static_cast<uint64_t>(n);
    most += 128 + 2 * string_text(name->size());
    if (tensor->dtype != DataType::STRING) {
      most += kNumberText * static_cast<uint64_t>(n);
    } else {
      for (int64_t i = 0; i < n; ++i) most += string_text(impl::string_at(*tensor, i).size());
    }
  }
  std::string body;
  body.reserve(static_cast<size_t>(std::min<uint64_t>(estimate, uint64_t{64} << 20)));
  BodyText text(body, most >= zyvo::rt::impl::kChargedBytes ? hold : nullptr);
  try {
    text.room(64 + string_text(model_name.size()) + string_text(id.size()));
  } catch (...) {
    return zyvo::rt::impl::status_from_current_exception();
  }
  body += '{';
  if (!id.empty()) {
    body += "\"id\":";
    impl::append_json_string(body, id);
    body += ',';
  }
  body += "\"model_name\":";
  impl::append_json_string(body, model_name);
  body += ",\"outputs\":[";
  try {
    for (size_t k = 0; k < chosen.size(); ++k) {
      if (k > 0) body += ',';
      append_output(text, *chosen[k].first, *chosen[k].second);
    }
  } catch (...) {
    return zyvo::rt::impl::status_from_current_exception();
  }
  body += "]}";
  return body;
}

}  // namespace zyvo_server
