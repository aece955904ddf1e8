// The declared outputs a response codec is given, built from names alone. Used by the protocol
// tests; plain functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/core/model_types.h"

namespace zyvo::rt::testing {

// One FLOAT32 output of no declared shape per name, in order.
inline std::vector<OutputSpec> float_output_specs(std::vector<std::string> names) {
  std::vector<OutputSpec> out;
  for (std::string& name : names)
    out.push_back(OutputSpec{std::move(name), DataType::FLOAT32, {}, 0});
  return out;
}

}  // namespace zyvo::rt::testing
