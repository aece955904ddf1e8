#include "server/serving/request_checks.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "runtime/loader/declared_width.h"

namespace zyvo_server {
namespace {

using zyvo::rt::ErrorCode;
using zyvo::rt::Status;

// The width `spec` declares, when it declares one: two or more dimensions, those after the first
// multiplying to a positive number.
std::optional<int64_t> declared_width(const zyvo::rt::InputSpec& spec) {
  if (spec.shape.size() < 2) return std::nullopt;
  const std::optional<int64_t> width = zyvo::rt::impl::declared_width(spec.shape);
  if (!width || *width <= 0) return std::nullopt;
  return width;
}

Status check_width(std::string_view model_name, const zyvo::rt::InputSpec& spec,
                   const std::string& name, const zyvo::rt::Tensor& tensor) {
  const std::optional<int64_t> width = declared_width(spec);
  if (!width || tensor.cols == *width) return Status();
  std::string message = "input '" + name + "' has " + std::to_string(tensor.cols) +
                        (tensor.cols == 1 ? " column" : " columns") + "; model '";
  message.append(model_name).append("' declares ").append(std::to_string(*width));
  return Status(ErrorCode::INVALID_ARGUMENT, message);
}

}  // namespace

Status check_request(std::string_view model_name,
                     const std::vector<zyvo::rt::InputSpec>& declared_inputs,
                     const std::vector<zyvo::rt::OutputSpec>& declared_outputs,
                     const zyvo::rt::TensorMap& inputs,
                     const std::vector<std::string>& output_names) {
  const bool single_tensor =
      !declared_inputs.empty() && inputs.size() == 1 && !inputs.count(declared_inputs.front().name);
  if (single_tensor) {
    if (declared_inputs.size() == 1) {
      const auto& [name, tensor] = *inputs.begin();
      if (Status status = check_width(model_name, declared_inputs.front(), name, tensor);
          !status.ok()) {
        return status;
      }
    }
  } else {
    for (const zyvo::rt::InputSpec& spec : declared_inputs) {
      const auto it = inputs.find(spec.name);
      if (it == inputs.end()) continue;
      if (Status status = check_width(model_name, spec, it->first, it->second); !status.ok()) {
        return status;
      }
    }
  }
  for (const std::string& name : output_names) {
    const bool declared =
        std::any_of(declared_outputs.begin(), declared_outputs.end(),
                    [&name](const zyvo::rt::OutputSpec& spec) { return spec.name == name; });
    if (!declared) {
      std::string message = "model '";
      message.append(model_name).append("' has no output '").append(name).append("'");
      return Status(ErrorCode::INVALID_ARGUMENT, message);
    }
  }
  return Status();
}

}  // namespace zyvo_server
