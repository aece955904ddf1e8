#include "runtime/loader/operator_bounds.h"

#include <cstdint>
#include <stdexcept>

#include "runtime/loader/load_limits.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

void check_operator_bounds(const std::string& node_name, const std::string& domain,
                           const std::string& op, const AttrMap& attrs) {
  if (domain != "zyvo.text" || op != "HashingVectorizer") return;
  const std::string what = "zyvo: node '" + node_name + "': zyvo.text/HashingVectorizer: ";
  const int num_features = attr_i(attrs, "num_features", 262144);
  if (num_features < 1) {
    throw std::runtime_error(what + "num_features reads as " + std::to_string(num_features) +
                             ", and must be at least 1");
  }
  const uint64_t row_bytes = static_cast<uint64_t>(num_features) * sizeof(float);
  const uint64_t budget = LoadLimits::dense_form_budget();
  if (row_bytes > budget) {
    throw std::runtime_error(
        what + "num_features of " + std::to_string(num_features) + " makes output rows of " +
        std::to_string(row_bytes) + " bytes, more than the model's budget for dense forms (" +
        std::to_string(budget) + " bytes: 16 x the file's size + 1 MiB, and 256 MiB more)");
  }
}

}  // namespace zyvo::rt::impl
