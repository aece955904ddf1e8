/*
 * Compares a request with what its model declares and words the first disagreement as an
 * INVALID_ARGUMENT message. check_request settles on one list of inputs as sent, passes it to the
 * checks for a model with or without declared inputs, then scans for numbers too large for
 * FLOAT32, and last looks up the output names. The order matters beyond the wording: repeated
 * names are refused before the name loops, which bounds their steps, and missing inputs are
 * refused before the loops that look tensors up without testing the result. Nothing is kept
 * between calls.
 */
#include "server/serving/request_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "runtime/core/data_type_name.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/loader/declared_width.h"

namespace zyvo_server {
namespace {

using zyvo::rt::DataType;
using zyvo::rt::ErrorCode;
using zyvo::rt::InputSpec;
using zyvo::rt::Status;
using zyvo::rt::Tensor;
using zyvo::rt::TensorMap;

Status refused(std::string message) { return Status(ErrorCode::INVALID_ARGUMENT, message); }

std::string in_quotes(std::string_view text) {
  std::string out = "'";
  out.append(text).append("'");
  return out;
}

// "'a', 'b'": the declared input names, in declared order.
std::string declared_names(const std::vector<InputSpec>& declared) {
  std::string names;
  for (const InputSpec& spec : declared) {
    if (!names.empty()) names += ", ";
    names += in_quotes(spec.name);
  }
  return names;
}

// Written as [1, 2, 2]; a shape without dimensions gives [].
std::string shape_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// The singular is for exactly 1, so 0 reads "0 columns".
std::string count_text(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool is_text(DataType dtype) { return dtype == DataType::STRING || dtype == DataType::BYTES; }
// Rests on the order of the enumeration: the numeric types must stay together from BOOL to
// FLOAT64. A type that is neither text nor number passes check_kind with any tensor.
bool is_number(DataType dtype) { return dtype >= DataType::BOOL && dtype <= DataType::FLOAT64; }

// The width `spec` declares, when it declares one: two or more dimensions, those after the first
// multiplying to a positive number.
std::optional<int64_t> declared_width(const InputSpec& spec) {
  // A shape such as [-1] says nothing about columns, so it sets no width, while [-1, 2, 3] sets 6.
  if (spec.shape.size() < 2) return std::nullopt;
  const std::optional<int64_t> width = zyvo::rt::impl::declared_width(spec.shape);
  // A product of zero, as from [-1, 0], counts as no width, so callers that get a value can rely
  // on it being at least 1.
  if (!width || *width <= 0) return std::nullopt;
  return width;
}

// The pointer leads into `declared` and holds as long as that vector is unchanged; null means that
// no declared input has the name.
const InputSpec* find_declared(const std::vector<InputSpec>& declared, std::string_view name) {
  const auto it = std::find_if(declared.begin(), declared.end(),
                               [name](const InputSpec& spec) { return spec.name == name; });
  return it == declared.end() ? nullptr : &*it;
}

Status no_such_input(std::string_view model_name, std::string_view name,
                     const std::vector<InputSpec>& declared) {
  return refused("model " + in_quotes(model_name) + " has no input " + in_quotes(name) +
                 "; it declares " + declared_names(declared));
}

// Text for a numeric input or numbers for a text one.
Status check_kind(std::string_view model_name, const InputSpec& spec, const std::string& name,
                  const Tensor& tensor) {
  const bool text = tensor.dtype == DataType::STRING;
  // Text is refused just for a declared number, and numbers just for a declared text type.
  if (text ? !is_number(spec.dtype) : !is_text(spec.dtype)) return Status();
  return refused("input " + in_quotes(name) + (text ? " is text" : " is numeric") + "; model " +
                 in_quotes(model_name) + " reads " + std::string(data_type_name(spec.dtype)));
}

// Looks at the shape as sent, because the tensor's rows and cols cannot show a third dimension.
// Fewer dimensions than declared pass here and are left to check_width: against [-1, 4], a sent
// [4] passes and [1, 2, 2] is refused.
Status check_rank(std::string_view model_name, const InputSpec& spec, const InputSpec& as_sent) {
  if (spec.shape.size() < 2 || as_sent.shape.size() <= spec.shape.size()) return Status();
  return refused("input " + in_quotes(as_sent.name) + " has shape " + shape_text(as_sent.shape) +
                 "; model " + in_quotes(model_name) + " declares " + shape_text(spec.shape));
}

Status check_width(std::string_view model_name, const InputSpec& spec, const std::string& name,
                   const Tensor& tensor) {
  const std::optional<int64_t> width = declared_width(spec);
  // Without a declared width, a tensor of any column count passes.
  if (!width || tensor.cols == *width) return Status();
  return refused("input " + in_quotes(name) + " has " +
                 count_text(tensor.cols, "column", "columns") + "; model " + in_quotes(model_name) +
                 " declares " + std::to_string(*width));
}

// The single-tensor form: `tensor` under the undeclared `name` gives declared input i its
// column i.
Status check_single_tensor(std::string_view model_name, const std::vector<InputSpec>& declared,
                           const std::string& name, const Tensor& tensor) {
  // Each declared input must be able to take a single column: [-1] and [-1, 1] qualify, but one
  // input of [-1, 4] or one text input rules the form out for the whole model. The tensor's name
  // is then the thing to report, as it matches nothing declared.
  const bool form_holds = std::all_of(declared.begin(), declared.end(), [](const InputSpec& spec) {
    const std::optional<int64_t> width = declared_width(spec);
    return !is_text(spec.dtype) && (!width || *width == 1);
  });
  if (!form_holds) return no_such_input(model_name, name, declared);
  // The form reads the tensor as FLOAT32, whatever the declared types.
  if (tensor.dtype == DataType::STRING) {
    return refused("input " + in_quotes(name) + " is text; model " + in_quotes(model_name) +
                   " reads FLOAT32");
  }
  // Three declared inputs need exactly three columns. Rows need no check, since one tensor feeds
  // them all.
  if (tensor.cols == static_cast<int64_t>(declared.size())) return Status();
  return refused("input " + in_quotes(name) + " has " +
                 count_text(tensor.cols, "column", "columns") + "; model " + in_quotes(model_name) +
                 " declares " +
                 count_text(static_cast<int64_t>(declared.size()), "input", "inputs") +
                 ", one column each: " + declared_names(declared));
}

// The sent inputs by name, once it is known that no name is sent twice; a request of one input
// needs no table.
class SentByName {
 public:
  // Keeps a reference to the list, and the table's keys are views of the names in it, so the list
  // must outlive this object and stay unchanged.
  explicit SentByName(const std::vector<InputSpec>& sent) : sent_(sent) {}

  // Refuses a name sent twice.
  Status index(std::string_view model_name) {
    // One input cannot repeat a name, so the table stays empty; find tests the same size and then
    // reads the list directly. The two conditions must change together.
    if (sent_.size() < 2) return Status();
    by_name_.reserve(sent_.size());
    for (const InputSpec& as_sent : sent_) {
      // emplace leaves an existing entry alone and reports false, which marks the second use of a
      // name.
      if (!by_name_.emplace(as_sent.name, &as_sent).second) {
        return refused("input " + in_quotes(as_sent.name) + " is sent twice; model " +
                       in_quotes(model_name) + " reads each input once");
      }
    }
    return Status();
  }

  // With two or more inputs this finds nothing until index has succeeded.
  const InputSpec* find(std::string_view name) const {
    if (sent_.size() < 2) {
      return !sent_.empty() && sent_.front().name == name ? &sent_.front() : nullptr;
    }
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  const std::vector<InputSpec>& sent_;
  std::unordered_map<std::string_view, const InputSpec*> by_name_;
};

// Inputs of different row counts, named by the first sent input and the first that differs.
Status check_rows(std::string_view model_name, const std::string& first_name, const Tensor& first,
                  const std::string& name, const Tensor& tensor) {
  if (tensor.rows == first.rows) return Status();
  return refused("input " + in_quotes(first_name) + " has " +
                 count_text(first.rows, "row", "rows") + ", input " + in_quotes(name) + " has " +
                 count_text(tensor.rows, "row", "rows") + "; model " + in_quotes(model_name) +
                 " reads its inputs row by row");
}

// A model without declared inputs is fed each input under its own name: every one once, all of
// one row count.
Status check_undeclared_inputs(std::string_view model_name, const TensorMap& inputs,
                               const std::vector<InputSpec>& sent) {
  SentByName by_name(sent);
  if (Status status = by_name.index(model_name); !status.ok()) return status;
  // check_request fills an empty list from the tensors, so an empty one here means a request
  // without inputs, which a model without declarations accepts.
  if (sent.empty()) return Status();
  const auto first = inputs.find(sent.front().name);
  if (first == inputs.end()) return Status();
  for (const InputSpec& as_sent : sent) {
    const auto it = inputs.find(as_sent.name);
    // A sent name without a decoded tensor has no row count to compare.
    if (it == inputs.end()) continue;
    Status status = check_rows(model_name, first->first, first->second, it->first, it->second);
    if (!status.ok()) return status;
  }
  return Status();
}

// Every numeric input reaches the model's nodes as FLOAT32: a finite FLOAT64 element beyond its
// range would become an infinity there. Elements that round to a float within it are taken.
Status check_float32_range(std::string_view model_name, const TensorMap& inputs,
                           const std::vector<InputSpec>& sent) {
  for (const InputSpec& as_sent : sent) {
    const auto it = inputs.find(as_sent.name);
    // Other types are skipped, which also makes the cast to double below valid.
    if (it == inputs.end() || it->second.dtype != DataType::FLOAT64) continue;
    const Tensor& tensor = it->second;
    int64_t count = 0;
    // A scalar holds one element whatever its rows and cols say. A tensor that is neither scalar
    // nor dense keeps a count of 0, so its data is not read as a plain array.
    if (tensor.layout == zyvo::rt::TensorLayout::SCALAR) {
      count = 1;
    } else if (zyvo::rt::holds_dense_elements(tensor)) {
      count = int64_t{tensor.rows} * tensor.cols;
    }
    const double* values = static_cast<const double*>(tensor.data());
    for (int64_t i = 0; i < count; ++i) {
      const double value = values[i];
      // The cast itself decides, so rounding is taken into account: 3.4028235e38 lies just above
      // the largest float but rounds down to it and passes, while 1e300 becomes infinite and is
      // refused. An infinity that was sent as such passes, and so does a NaN, which the cast does
      // not make infinite.
      if (!std::isinf(static_cast<float>(value)) || std::isinf(value)) continue;
      // The JSON writer gives the short form 1e+300, where std::to_string would write out some 300
      // digits. The largest float is widened to double first, so that it prints with a double's
      // digits. The element number counts from 0 through the tensor's data, not by row and column.
      return refused(
          "input " + in_quotes(it->first) + " element " + std::to_string(i) + " is " +
          nlohmann::json(value).dump() + "; model " + in_quotes(model_name) + " reads " +
          std::string(data_type_name(DataType::FLOAT32)) + ", which takes numbers up to " +
          nlohmann::json(double{std::numeric_limits<float>::max()}).dump() + " in magnitude");
    }
  }
  return Status();
}

// Each loop below ends within the declared inputs' count of steps (the sent names are distinct),
// so a request's many inputs cost no more than its model's few.
Status check_inputs(std::string_view model_name, const std::vector<InputSpec>& declared,
                    const TensorMap& inputs, const std::vector<InputSpec>& sent) {
  SentByName by_name(sent);
  if (Status status = by_name.index(model_name); !status.ok()) return status;
  // One undeclared name may still be the single-tensor form. With two or more inputs, an
  // undeclared name is refused by the loop below.
  if (sent.size() == 1 && find_declared(declared, sent.front().name) == nullptr) {
    const auto it = inputs.find(sent.front().name);
    if (it == inputs.end()) return no_such_input(model_name, sent.front().name, declared);
    return check_single_tensor(model_name, declared, it->first, it->second);
  }
  for (const InputSpec& as_sent : sent) {
    if (find_declared(declared, as_sent.name) == nullptr) {
      return no_such_input(model_name, as_sent.name, declared);
    }
  }
  // Looks in the decoded tensors, not the sent list, because the loops below dereference
  // inputs.find for each declared name. A request without inputs ends here with the first declared
  // name.
  for (const InputSpec& spec : declared) {
    if (inputs.count(spec.name) == 0) {
      return refused("input " + in_quotes(spec.name) + " is missing; model " +
                     in_quotes(model_name) + " declares " + declared_names(declared));
    }
  }
  for (const InputSpec& spec : declared) {
    const auto& [name, tensor] = *inputs.find(spec.name);
    // Each check runs only if the one before passed, so text of the wrong width is reported as
    // text, not by its column count.
    Status status = check_kind(model_name, spec, name, tensor);
    // Null when the tensor is missing from the sent list; there is then no sent shape to compare,
    // and the width check still runs.
    const InputSpec* as_sent = by_name.find(spec.name);
    if (status.ok() && as_sent != nullptr) status = check_rank(model_name, spec, *as_sent);
    if (status.ok()) status = check_width(model_name, spec, name, tensor);
    if (!status.ok()) return status;
  }
  // A second loop, so that a wrong type or width in any input is reported before differing row
  // counts. front() is valid because check_request comes here only with declared inputs.
  const auto& [first_name, first] = *inputs.find(declared.front().name);
  for (const InputSpec& spec : declared) {
    const auto& [name, tensor] = *inputs.find(spec.name);
    Status status = check_rows(model_name, first_name, first, name, tensor);
    if (!status.ok()) return status;
  }
  return Status();
}

// The inputs of a request that did not say how it declared them: the decoded tensors.
std::vector<InputSpec> as_decoded(const TensorMap& inputs) {
  std::vector<InputSpec> sent;
  sent.reserve(inputs.size());
  for (const auto& [name, tensor] : inputs) {
    // These shapes have two dimensions, so check_rank, which needs more than a declared two, does
    // not refuse them.
    sent.push_back(InputSpec{name, tensor.dtype, {tensor.rows, tensor.cols}});
  }
  return sent;
}

}  // namespace

Status check_request(std::string_view model_name, const std::vector<InputSpec>& declared_inputs,
                     const std::vector<zyvo::rt::OutputSpec>& declared_outputs,
                     const TensorMap& inputs, const std::vector<InputSpec>& sent,
                     const std::vector<std::string>& output_names) {
  // Held in a local because as_sent below may refer to it until the checks end; a list the request
  // did send is used in place, without a copy.
  const std::vector<InputSpec> decoded =
      sent.empty() && !inputs.empty() ? as_decoded(inputs) : std::vector<InputSpec>();
  const std::vector<InputSpec>& as_sent = decoded.empty() ? sent : decoded;
  Status status = declared_inputs.empty()
                      ? check_undeclared_inputs(model_name, inputs, as_sent)
                      : check_inputs(model_name, declared_inputs, inputs, as_sent);
  // Reads tensors element by element, so it waits until the cheaper input checks have passed. It
  // applies to models with and without declared inputs.
  if (status.ok()) status = check_float32_range(model_name, inputs, as_sent);
  if (!status.ok()) return status;
  // No requested names means nothing to refuse. A model that declares no outputs refuses any name,
  // and a name requested twice is not an error here.
  for (const std::string& name : output_names) {
    const bool declared =
        std::any_of(declared_outputs.begin(), declared_outputs.end(),
                    [&name](const zyvo::rt::OutputSpec& spec) { return spec.name == name; });
    if (!declared) {
      return refused("model " + in_quotes(model_name) + " has no output " + in_quotes(name));
    }
  }
  return Status();
}

}  // namespace zyvo_server
