// Compiled input features of a model's feature schema: value domains and cleaning policies as
// flat records. Built once by the loader's feature compilation, then read-only: the feature-schema
// node reads them on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace zyvo::rt::impl {

enum class DomainKind : uint8_t {
  NONE = 0,        // every value is legal
  CONTINUOUS = 1,  // legal values lie in `intervals`
  DISCRETE = 2,    // legal, illegal and missing values are listed in the sets
};

struct DomainInterval {
  float lo = 0.0f;
  float hi = 0.0f;
  bool lo_open = true;  // the margin itself lies outside
  bool hi_open = true;
};

// Invariants: CONTINUOUS has empty sets; DISCRETE has no intervals; NONE has neither. The sets
// use float equality (0 and -0 are one member; a NaN member is never found).
struct CompiledDomain {
  DomainKind kind = DomainKind::NONE;
  std::vector<DomainInterval> intervals;
  std::unordered_set<float> valid_values;
  std::unordered_set<float> invalid_values;
  std::unordered_set<float> missing_values;
};

// Policy numbers, as the model file numbers them.
inline constexpr uint8_t MISSING_PROPAGATE = 0;
inline constexpr uint8_t MISSING_AS_VALUE = 1;
inline constexpr uint8_t MISSING_AS_INVALID = 2;
inline constexpr uint8_t INVALID_RETURN_INVALID = 0;
inline constexpr uint8_t INVALID_AS_IS = 1;
inline constexpr uint8_t INVALID_AS_MISSING = 2;
inline constexpr uint8_t INVALID_AS_VALUE = 3;
inline constexpr uint8_t OUTLIER_AS_IS = 0;
inline constexpr uint8_t OUTLIER_AS_MISSING = 1;
inline constexpr uint8_t OUTLIER_AS_EXTREME = 2;

// One input feature: read column `index` of the graph value `source`, clean it, store it as
// `name`. The policies hold only the numbers above.
struct SchemaFeature {
  std::string name;
  std::string source;
  int32_t index = 0;
  uint8_t missing_policy = MISSING_PROPAGATE;
  float missing_replacement = 0.0f;
  uint8_t invalid_policy = INVALID_RETURN_INVALID;
  float invalid_replacement = 0.0f;
  uint8_t outlier_policy = OUTLIER_AS_IS;
  CompiledDomain domain;
};

}  // namespace zyvo::rt::impl
