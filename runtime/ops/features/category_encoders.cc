// LabelEncoder, OrdinalEncoder, OneHotEncoder and TargetEncoder: categorical cells looked up in a
// flat category table whose runs (one per encoded column) come from an offsets tensor. Every run
// is clipped to the table, so no lookup leaves it and no one-hot block has a negative width.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/value_store.h"
#include "runtime/ops/features/category_tables.h"
#include "runtime/ops/features/coding_operators.h"
#include "runtime/ops/features/feature_frame.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

constexpr std::string_view kLabelEncoder = "zyvo.feature/LabelEncoder";
constexpr std::string_view kOrdinalEncoder = "zyvo.feature/OrdinalEncoder";
constexpr std::string_view kOneHotEncoder = "zyvo.feature/OneHotEncoder";
constexpr std::string_view kTargetEncoder = "zyvo.feature/TargetEncoder";

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Parameter tensor number k, always from its tensor-reference attribute (see parameter_position).
const Tensor* table_parameter(const ValueStore& store, const std::vector<std::string>& inputs,
                              size_t k, const AttrMap& attrs, const char* name) {
  return resolve_t(store, inputs, parameter_position(inputs, k), attrs, name);
}

float* elements(Tensor& t) { return static_cast<float*>(t.mutable_data()); }

// Output name j receives columns [start_j, start_j + widths[j]) of `whole` as its own FLOAT32
// tensor, for j below both the number of names and of blocks.
void store_blocks(ValueStore& store, const std::vector<std::string>& outputs, const Tensor& whole,
                  const std::vector<int64_t>& widths) {
  const auto* in = static_cast<const float*>(whole.data());
  const int64_t total = whole.cols;
  int64_t start = 0;
  for (size_t j = 0; j < outputs.size() && j < widths.size(); ++j) {
    const int64_t w = widths[j];
    Tensor block(whole.rows, static_cast<int>(w), 0.0f);
    float* out = elements(block);
    for (int64_t i = 0; i < whole.rows; ++i)
      for (int64_t c = 0; c < w; ++c) out[i * w + c] = in[i * total + start + c];
    store.values[outputs[j]] = std::move(block);
    start += w;
  }
}

// The first position of `run` whose string equals `cell`, or -1.
int64_t find_text(const CategoryTable& table, const Run& run, const std::string& cell) {
  for (int64_t k = run.begin; k < run.end; ++k)
    if (table.text(k) == cell) return k;
  return -1;
}

// The first position of `run` matching `cell`, where a NaN entry stands for its local position
// (so a cell equal to q matches a NaN entry at local position q); -1 when none does.
int64_t find_number_or_position(const std::vector<float>& entries, const Run& run, float cell) {
  for (int64_t k = run.begin; k < run.end; ++k) {
    const float entry = entries[static_cast<size_t>(k)];
    const float wanted = std::isnan(entry) ? static_cast<float>(k - run.begin) : entry;
    if (cell == wanted) return k;
  }
  return -1;
}

// The first position of `run` whose number equals `cell` (NaN matches nothing), or -1.
int64_t find_number(const std::vector<float>& entries, const Run& run, float cell) {
  for (int64_t k = run.begin; k < run.end; ++k)
    if (entries[static_cast<size_t>(k)] == cell) return k;
  return -1;
}

// Element j of `values` when it has one, else `fallback`.
float element_or(const Parameter<float>& values, int64_t j, float fallback) {
  return j < values.size() ? values[j] : fallback;
}

}  // namespace

Status op_label_encoder(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<EncodedColumns> read = EncodedColumns::read(store, inputs, n_rows, kLabelEncoder);
  if (!read.ok()) return read.status();
  const EncodedColumns& cells = read.value();
  const CategoryTable labels(table_parameter(store, inputs, 0, attrs, "labels"));
  const Offsets offsets(table_parameter(store, inputs, 1, attrs, "label_offsets"));
  const int ncols = cells.count();

  Tensor result(n_rows, ncols, 0.0f);
  float* out = elements(result);
  if (cells.strings()) {
    for (int j = 0; j < ncols; ++j) {
      const Run run = column_run(offsets, j, labels.size());
      for (int64_t i = 0; i < n_rows; ++i) {
        const int64_t k = labels.is_string() ? find_text(labels, run, cells.text(i, j)) : -1;
        out[i * ncols + j] = k < 0 ? kNaN : static_cast<float>(k - run.begin);
      }
    }
  } else {
    const std::vector<float> entries = labels.numbers();
    const int64_t size = static_cast<int64_t>(entries.size());
    for (int j = 0; j < ncols; ++j) {
      const Run run = column_run(offsets, j, size);
      for (int64_t i = 0; i < n_rows; ++i) {
        const float cell = cells.number(i, j);
        if (!labels.present()) {
          out[i * ncols + j] = cell;
          continue;
        }
        const int64_t k = std::isnan(cell) ? -1 : find_number_or_position(entries, run, cell);
        out[i * ncols + j] = k < 0 ? kNaN : static_cast<float>(k - run.begin);
      }
    }
  }

  if (outputs.size() == 1) {
    store_output(store, outputs, std::move(result));
    return Status();
  }
  store_blocks(store, outputs, result, std::vector<int64_t>(static_cast<size_t>(ncols), 1));
  return Status();
}

Status op_ordinal_encoder(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<EncodedColumns> read = EncodedColumns::read(store, inputs, n_rows, kOrdinalEncoder);
  if (!read.ok()) return read.status();
  const EncodedColumns& cells = read.value();
  const CategoryTable categories(table_parameter(store, inputs, 0, attrs, "categories"));
  const Offsets offsets(table_parameter(store, inputs, 1, attrs, "category_offsets"));
  const Parameter<float> encoded(table_parameter(store, inputs, 2, attrs, "encoded_values"));
  const Parameter<float> defaults(table_parameter(store, inputs, 3, attrs, "default_values"));
  const int ncols = cells.count();

  Tensor result(n_rows, ncols, 0.0f);
  float* out = elements(result);
  // A match at table position k gives its fitted code, or its local position when there is none.
  const auto code = [&](int64_t k, const Run& run) {
    return element_or(encoded, k, static_cast<float>(k - run.begin));
  };
  if (cells.strings()) {
    for (int j = 0; j < ncols; ++j) {
      const Run run = column_run(offsets, j, categories.size());
      const float unknown = categories.is_string() ? element_or(defaults, j, kNaN) : kNaN;
      for (int64_t i = 0; i < n_rows; ++i) {
        const int64_t k =
            categories.is_string() ? find_text(categories, run, cells.text(i, j)) : -1;
        out[i * ncols + j] = k < 0 ? unknown : code(k, run);
      }
    }
  } else {
    const std::vector<float> entries = categories.numbers();
    const int64_t size = static_cast<int64_t>(entries.size());
    for (int j = 0; j < ncols; ++j) {
      const Run run = column_run(offsets, j, size);
      const float unknown = element_or(defaults, j, kNaN);
      for (int64_t i = 0; i < n_rows; ++i) {
        const float cell = cells.number(i, j);
        if (!categories.present()) {
          out[i * ncols + j] = cell;
          continue;
        }
        const int64_t k = std::isnan(cell) ? -1 : find_number_or_position(entries, run, cell);
        out[i * ncols + j] = k < 0 ? unknown : code(k, run);
      }
    }
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

Status op_one_hot_encoder(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  StatusOr<EncodedColumns> read = EncodedColumns::read(store, inputs, n_rows, kOneHotEncoder);
  if (!read.ok()) return read.status();
  const EncodedColumns& cells = read.value();
  const CategoryTable categories(table_parameter(store, inputs, 0, attrs, "categories"));
  const Offsets offsets(table_parameter(store, inputs, 1, attrs, "category_offsets"));
  const int ncols = cells.count();

  std::vector<Run> runs;
  std::vector<int64_t> widths;
  int64_t total = 0;
  for (int j = 0; j < ncols; ++j) {
    runs.push_back(column_run(offsets, j, categories.size()));
    widths.push_back(runs.back().width());
    total += widths.back();  // at most ncols x C, far inside 64 bits
  }
  // At least one row is counted, so that the width alone must fit as well.
  if (Status s = check_output_elements(kOneHotEncoder, "output", n_rows > 1 ? n_rows : 1, total);
      !s.ok()) {
    return s;
  }

  Tensor result(n_rows, static_cast<int>(total), 0.0f);
  float* out = elements(result);
  const bool by_text = cells.strings() && categories.is_string();
  for (int64_t i = 0; i < n_rows; ++i) {
    int64_t block = i * total;
    for (int j = 0; j < ncols; ++j) {
      const Run& run = runs[static_cast<size_t>(j)];
      int64_t q = -1;
      if (by_text) {
        const int64_t k = find_text(categories, run, cells.text(i, j));
        q = k < 0 ? -1 : k - run.begin;
      } else if (!cells.strings()) {
        // The cell truncated toward zero is the category position; NaN and values outside the
        // 32-bit range leave the block all zero.
        q = truncate_to_int32(cells.number(i, j), -1);
      }
      if (q >= 0 && q < run.width()) out[block + q] = 1.0f;
      block += run.width();
    }
  }

  if (outputs.size() == 1) {
    store_output(store, outputs, std::move(result));
    return Status();
  }
  store_blocks(store, outputs, result, widths);
  return Status();
}

Status op_target_encoder(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs, const AttrMap& attrs) {
  if (inputs.empty() || outputs.empty()) return Status();
  const CategoryTable categories(table_parameter(store, inputs, 0, attrs, "categories"));
  const Parameter<float> encoded(table_parameter(store, inputs, 2, attrs, "encoded_values"));
  if (!categories.present() || !encoded.present()) {
    Tensor copy(store.get(inputs[0]));
    store_output(store, outputs, std::move(copy));
    return Status();
  }
  StatusOr<EncodedColumns> read = EncodedColumns::read(store, inputs, n_rows, kTargetEncoder);
  if (!read.ok()) return read.status();
  const EncodedColumns& cells = read.value();
  const Offsets offsets(table_parameter(store, inputs, 1, attrs, "category_offsets"));
  const Parameter<float> defaults(table_parameter(store, inputs, 3, attrs, "default_values"));
  const int ncols = cells.count();

  const bool by_text = cells.strings() && categories.is_string();
  const std::vector<float> entries = by_text ? std::vector<float>() : categories.numbers();
  const int64_t size = by_text ? categories.size() : static_cast<int64_t>(entries.size());
  // Boundary b: the offset at b when there is one, else an even split of C / ncols categories
  // per column (ncols > 0 whenever a boundary is asked for).
  const auto boundary = [&](int b) -> int64_t {
    return b < offsets.size() ? int64_t{offsets[b]} : (size / ncols) * b;
  };

  Tensor result(n_rows, ncols, 0.0f);
  float* out = elements(result);
  for (int j = 0; j < ncols; ++j) {
    const Run run = clip_run(boundary(j), boundary(j + 1), size);
    const float unknown = element_or(defaults, j, 0.0f);
    for (int64_t i = 0; i < n_rows; ++i) {
      int64_t k = -1;
      if (by_text) {
        k = find_text(categories, run, cells.text(i, j));
      } else if (!cells.strings()) {
        k = find_number(entries, run, cells.number(i, j));
      }
      out[i * ncols + j] = k < 0 ? unknown : element_or(encoded, k, unknown);
    }
  }
  store_output(store, outputs, std::move(result));
  return Status();
}

}  // namespace zyvo::rt::impl
