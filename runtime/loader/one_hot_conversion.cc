/*
 * Builds the lookup tables of a text one-hot encoder. The category table is cut into groups, one
 * for each input or, with a single input, one between each two neighbouring offsets. Each group
 * gets a map from text to its position within the group, and the group sizes add up to the output
 * width. Offsets and table size are checked before the strings are indexed, and a refusal throws
 * with the node's name.
 */
#include "runtime/loader/one_hot_conversion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loader/attribute_conversion.h"
#include "runtime/loader/node_conversion.h"
#include "runtime/nodes/one_hot_node.h"

namespace zyvo::rt::impl {

namespace {

std::runtime_error refused(const zyvo::Node& node, const std::string& what) {
  return std::runtime_error("zyvo: node '" + node.name() + "': " + what);
}

// A negative dimension counts as zero, and the product is taken in 64 bits: 100000 by 100000 would
// overflow an int.
int64_t elements_of(const Tensor& t) {
  return static_cast<int64_t>(std::max(t.rows, 0)) * std::max(t.cols, 0);
}

// Offset g: element g of the tensor in row-major order, read by its element type.
double offset_element(const Tensor& offsets, int64_t g) {
  if (offsets.dtype == DataType::STRING) return 0.0;  // text reads as no number
  if (offsets.layout == TensorLayout::SCALAR) return offsets.get(0, 0);
  // Callers keep g below elements_of, so cols is above zero here. In a 2 by 3 tensor, element 4 is
  // row 1, column 1.
  return offsets.get(static_cast<int>(g / offsets.cols), static_cast<int>(g % offsets.cols));
}

}  // namespace

std::unique_ptr<GraphNode> convert_one_hot(const zyvo::Node& node, const AttrMap& attrs,
                                           const ConstantMap& constants) {
  const Tensor& categories = *constants.at(attr_tensor(attrs, "categories"));
  const int64_t total = elements_of(categories);
  const std::vector<std::string>& texts = categories.str_data();
  // Together with the range check on offsets, this keeps every index into `texts` in bounds.
  // Surplus strings are ignored.
  if (static_cast<int64_t>(texts.size()) < total) {
    throw refused(node, "categories hold " + std::to_string(texts.size()) + " strings for " +
                            std::to_string(total) + " categories");
  }

  const Tensor* offsets = nullptr;
  const std::string& offsets_name = attr_tensor(attrs, "category_offsets");
  if (!offsets_name.empty()) {
    const auto it = constants.find(offsets_name);
    if (it != constants.end()) offsets = it->second.get();
  }
  const int64_t offset_count = offsets ? elements_of(*offsets) : 0;

  auto result = std::make_unique<OHENode>();
  fill_node_names(node, *result);
  result->multi_input = result->inputs.size() > 1;
  // For one input, offsets 0, 3, 5 make two groups, a lone offset makes none, and an empty offsets
  // tensor gives -1, refused below.
  int64_t groups = 1;
  if (result->multi_input) {
    groups = static_cast<int64_t>(result->inputs.size());
  } else if (offsets) {
    groups = offset_count - 1;
  }
  if (groups < 0) throw refused(node, "category_offsets holds no element");

  // An offset read from the file, truncated toward zero, checked to lie within the table.
  auto offset_at = [&](int64_t g) {
    const double value = std::trunc(offset_element(*offsets, g));
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. 2.9
    // has become 2 by now.
    if (!(value >= 0.0 && value <= static_cast<double>(total))) {
      throw refused(node, "category offset " + std::to_string(g) + " lies outside the " +
                              std::to_string(total) + " categories");
    }
    return static_cast<int64_t>(value);
  };

  result->category_index.resize(static_cast<size_t>(groups));
  result->category_count.assign(static_cast<size_t>(groups), 0);
  int64_t width = 0;
  for (int64_t g = 0; g < groups; ++g) {
    const int64_t start = offsets && g < offset_count ? offset_at(g) : 0;
    // Without a closing offset, group 0 runs to the end of the table and a later group is empty.
    int64_t end = g == 0 ? total : start;
    if (offsets && g + 1 < offset_count) end = offset_at(g + 1);
    if (end < start) {
      throw refused(node, "category group " + std::to_string(g) + " ends at " +
                              std::to_string(end) + " before it starts at " +
                              std::to_string(start));
    }
    auto& index = result->category_index[static_cast<size_t>(g)];
    index.reserve(static_cast<size_t>(end - start));
    for (int64_t i = start; i < end; ++i) {
      // emplace keeps the first position of a repeated text, while the repeat still counts in the
      // width: a, b, a maps a to 0 and b to 1 with a count of 3.
      index.emplace(texts[static_cast<size_t>(i)], static_cast<int32_t>(i - start));
    }
    result->category_count[static_cast<size_t>(g)] = static_cast<int32_t>(end - start);
    width += end - start;
  }
  // No group is larger than this 64-bit sum, so passing here also means that the counts and
  // positions narrowed to 32 bits above lost nothing.
  if (width > std::numeric_limits<int32_t>::max()) {
    throw refused(node, "the category groups hold more than 2147483647 columns");
  }
  result->total_width = static_cast<int32_t>(width);
  return result;
}

}  // namespace zyvo::rt::impl
