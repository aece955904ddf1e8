// Reshape and Split: operators that lay the same elements out in another shape or cut a matrix
// into column blocks.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/core_tensor_ops.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kReshape = "zyvo.core/Reshape";
constexpr std::string_view kSplit = "zyvo.core/Split";

struct Shape {
  int64_t rows = 0;
  int64_t cols = 0;
};

std::string shape_text(int64_t r, int64_t c) {
  return "[" + std::to_string(r) + ", " + std::to_string(c) + "]";
}

Status negative_shape(int64_t r, int64_t c) {
  return op_error(kReshape, "new shape " + shape_text(r, c) + " is negative");
}

// What two "new_shape" entries refuse without the input: both inferred, one inferred beside a 0,
// or one negative without inference.
Status entries_fault(const std::vector<int64_t>& entries) {
  if (entries.size() < 2) return Status();
  const int32_t rows = static_cast<int32_t>(entries[0]);
  const int32_t cols = static_cast<int32_t>(entries[1]);
  if (rows == -1 && cols == -1) {
    return op_error(kReshape, "new_shape may infer only one dimension (-1)");
  }
  if ((rows == -1 && cols == 0) || (rows == 0 && cols == -1)) {
    return op_error(kReshape, "cannot infer a dimension beside 0");
  }
  if (rows != -1 && cols != -1 && (rows < 0 || cols < 0)) return negative_shape(rows, cols);
  return Status();
}

// The widths of the sections that get one of n_outputs outputs, or the refusal of a negative one.
StatusOr<std::vector<int>> section_widths(const std::vector<int64_t>& sections, size_t n_outputs) {
  const size_t produced = std::min(sections.size(), n_outputs);
  std::vector<int> widths;
  widths.reserve(produced);
  for (size_t k = 0; k < produced; ++k) {
    const int32_t w = static_cast<int32_t>(sections[k]);
    if (w < 0)
      return op_error(kSplit,
                      "section " + std::to_string(k) + " is negative (" + std::to_string(w) + ")");
    widths.push_back(w);
  }
  return widths;
}

// The shape "new_shape" asks for over `elements` elements with n_rows rows in the run. At most one
// dimension is inferred (-1), never against a zero beside it, and the result must be neither
// negative nor larger than the input.
StatusOr<Shape> resolve_shape(const std::vector<int64_t>& entries, int64_t elements, int n_rows) {
  Shape s;
  if (entries.empty()) {
    s = {n_rows, 1};
  } else if (entries.size() == 1) {
    s = {n_rows, static_cast<int32_t>(entries[0])};
    if (s.cols == -1) {
      if (s.rows == 0) return op_error(kReshape, "cannot infer a dimension beside 0 rows");
      s.cols = elements / s.rows;
    }
  } else {
    if (Status fault = entries_fault(entries); !fault.ok()) return fault;
    s = {static_cast<int32_t>(entries[0]), static_cast<int32_t>(entries[1])};
    if (s.rows == -1) {
      s.rows = elements / s.cols;
    } else if (s.cols == -1) {
      s.cols = elements / s.rows;
    }
  }
  if (s.rows < 0 || s.cols < 0) return negative_shape(s.rows, s.cols);
  if (s.rows * s.cols > elements) {
    return op_error(kReshape, "new shape " + shape_text(s.rows, s.cols) + " needs " +
                                  std::to_string(s.rows * s.cols) + " elements, input has " +
                                  std::to_string(elements));
  }
  return s;
}

}  // namespace

Status check_reshape(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const AttrVal* new_shape = attr_of_kind(node.attrs, "new_shape", AttrKind::INTS);
  return new_shape == nullptr ? Status() : entries_fault(new_shape->ints);
}

Status check_split(const CheckContext& node) {
  if (node.n_inputs == 0 || node.n_outputs == 0) return Status();
  const AttrVal* sections = attr_of_kind(node.attrs, "sections", AttrKind::INTS);
  return sections == nullptr ? Status() : section_widths(sections->ints, node.n_outputs).status();
}

Status op_reshape(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& x = store.get(inputs[0]);
  const AttrVal* new_shape = attr_of_kind(attrs, "new_shape", AttrKind::INTS);
  if (new_shape == nullptr) {
    Tensor copy(x);
    store.values[outputs[0]] = std::move(copy);
    return Status();
  }
  const Float32Elements elements(x);
  const int64_t count = static_cast<int64_t>(elements.rows()) * elements.cols();
  StatusOr<Shape> shape = resolve_shape(new_shape->ints, count, n_rows);
  if (!shape.ok()) return shape.status();
  const Shape s = shape.value();
  // s.rows * s.cols <= count, so both fit the tensor's 32-bit dimensions.
  std::vector<float> values(static_cast<size_t>(s.rows * s.cols));
  if (!values.empty()) std::memcpy(values.data(), elements.data(), values.size() * sizeof(float));
  store.values[outputs[0]] =
      Tensor::from_floats(static_cast<int>(s.rows), static_cast<int>(s.cols), std::move(values));
  return Status();
}

Status op_split(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const Tensor& x = store.get(inputs[0]);
  const AttrVal* sections = attr_of_kind(attrs, "sections", AttrKind::INTS);
  if (sections == nullptr || sections->ints.empty()) {
    Tensor copy(x);
    store.values[outputs[0]] = std::move(copy);
    return Status();
  }
  if (Status s = require_rows(kSplit, inputs[0], x, n_rows); !s.ok()) return s;
  const Float32Elements elements(x);

  // Only the sections that get an output name are cut; all of them are checked before any
  // output is written.
  StatusOr<std::vector<int>> cut = section_widths(sections->ints, outputs.size());
  if (!cut.ok()) return cut.status();
  const std::vector<int> widths = std::move(cut).value();
  int64_t used = 0;
  for (const int w : widths) used += w;
  if (used > elements.cols()) {
    return op_error(kSplit, "sections need " + std::to_string(used) + " columns, input has " +
                                std::to_string(elements.cols()));
  }

  // Every block is cut before any is stored: an output may carry the input's own name.
  std::vector<Tensor> blocks;
  blocks.reserve(widths.size());
  int64_t offset = 0;
  for (const int w : widths) {
    Tensor block(n_rows, w, 0.0f);
    auto* out = static_cast<float*>(block.mutable_data());
    if (w > 0) {
      for (int r = 0; r < n_rows; ++r)
        std::memcpy(out + static_cast<int64_t>(r) * w,
                    elements.data() + static_cast<int64_t>(r) * elements.cols() + offset,
                    static_cast<size_t>(w) * sizeof(float));
    }
    blocks.push_back(std::move(block));
    offset += w;
  }
  for (size_t k = 0; k < blocks.size(); ++k) store.values[outputs[k]] = std::move(blocks[k]);
  return Status();
}

// A new shape of one inferred entry keeps a row per row, and so do [w] and [-1, w] over rows of
// the fixed width w (a graph input's declared width, a body's output). Any other shape lays the
// elements out across rows (w less than the fixed width gives several rows per row), so only an
// input that is the same whatever the rows keeps its answer, and only when the shape does not
// take the run's row count (two entries).
std::optional<RowLaw> reshape_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  if (reads.inputs.empty() || reads.outputs == 0 || k > 0) return std::nullopt;
  const RowLaw law = read_law(reads, 0);
  const AttrVal* new_shape = attr_of_kind(attrs, "new_shape", AttrKind::INTS);
  if (new_shape == nullptr) return law;
  const std::vector<int64_t>& entries = new_shape->ints;
  const int32_t first = entries.empty() ? 0 : static_cast<int32_t>(entries[0]);
  if (entries.size() == 1 && first == -1 && law.is_per_row()) return law;
  const bool fixed_width = law.is_per_row() && law.cols > 0;
  if (fixed_width && entries.size() == 1 && first == law.cols) return law;
  if (fixed_width && entries.size() >= 2 && first == -1 &&
      static_cast<int32_t>(entries[1]) == law.cols) {
    return law;
  }
  if (entries.size() >= 2 && law.is_whole()) return RowLaw::whole();
  return RowLaw::unknown();
}

std::optional<RowLaw> split_rows(const AttrMap& attrs, const NodeReads& reads, size_t k) {
  const AttrVal* sections = attr_of_kind(attrs, "sections", AttrKind::INTS);
  if (sections == nullptr || sections->ints.empty()) {
    if (reads.inputs.empty() || reads.outputs == 0 || k > 0) return std::nullopt;
    return read_law(reads, 0);
  }
  return rows_of_first_input(attrs, reads, k);
}

}  // namespace zyvo::rt::impl
