/*
 * Turns the tensors of a model file into runtime tensors and plain value lists. Numbers arrive as
 * raw bytes or as a typed list, and extract_tensor converts either into the element type the
 * caller wants. The dense and sparse builders check the dimensions first, ask LoadLimits for
 * admission, and only then pad or build the result; CSR arrays must also pass check_csr.
 * References go through unwrap_tv, whose null result the callers turn into an error or an empty
 * list. The last functions compare the sizes of model tables with what their readers need.
 */
#include "runtime/loader/tensor_values.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/loader/load_limits.h"
#include "runtime/loader/scalar_values.h"

namespace zyvo::rt::impl {

namespace {

// Rows and columns are held as int32_t. With both at most 2^31 - 1, their product stays below
// 2^62, so the int64_t products below cannot overflow.
constexpr int64_t kMaxDim = std::numeric_limits<int32_t>::max();

// Decodes `bytes` as little-endian elements of Stored, converting each to Out. A trailing partial
// element is ignored. x86-64 is little-endian, so the copy is the decoding.
template <typename Stored, typename Out>
void decode_raw(const std::string& bytes, std::vector<Out>& out) {
  const size_t count = bytes.size() / sizeof(Stored);
  if constexpr (std::is_same_v<Stored, Out>) {
    out.resize(count);
    // The copy is skipped for no elements, since an empty vector's data() may be null and memcpy
    // must not be given a null pointer.
    if (count > 0) std::memcpy(out.data(), bytes.data(), count * sizeof(Stored));
  } else {
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
      Stored value;
      // Copied through a local value because the string's bytes need not be aligned for Stored;
      // reading them through a cast pointer would be undefined.
      std::memcpy(&value, bytes.data() + k * sizeof(Stored), sizeof(Stored));
      out.push_back(static_cast<Out>(value));
    }
  }
}

template <typename Out>
void decode_raw_by_dtype(const std::string& bytes, int dtype, std::vector<Out>& out) {
  if (bytes.empty()) return;
  switch (dtype) {
    case zyvo::FLOAT32:
      decode_raw<float>(bytes, out);
      break;
    case zyvo::FLOAT64:
      decode_raw<double>(bytes, out);
      break;
    case zyvo::INT32:
      decode_raw<int32_t>(bytes, out);
      break;
    case zyvo::INT64:
      decode_raw<int64_t>(bytes, out);
      break;
    default:
      // `out` stays as it came, and both callers clear it first, so an unsupported type gives an
      // empty list and no error here.
      break;  // no other element type is read from raw bytes
  }
}

template <typename List, typename Out>
void copy_list(const List& list, std::vector<Out>& out) {
  out.reserve(static_cast<size_t>(list.values_size()));
  // The conversion may round: the int64 value 16777217 becomes 16777216 as a float. Callers that
  // need the exact figure ask for doubles.
  for (const auto value : list.values()) out.push_back(static_cast<Out>(value));
}

// The oneof `data` of zyvo::Tensor and of zyvo::CSRMatrix have the same numeric members.
template <typename Message, typename Out>
void extract_lists(const Message& message, std::vector<Out>& out) {
  switch (message.data_case()) {
    case Message::kFloat32Data:
      copy_list(message.float32_data(), out);
      break;
    case Message::kFloat64Data:
      copy_list(message.float64_data(), out);
      break;
    case Message::kInt32Data:
      copy_list(message.int32_data(), out);
      break;
    case Message::kInt64Data:
      copy_list(message.int64_data(), out);
      break;
    // String data, or no data at all, adds nothing, so the caller sees an empty list.
    default:
      break;
  }
}

template <typename Out>
void extract_tensor(const zyvo::Tensor& tensor, std::vector<Out>& out) {
  out.clear();
  // Raw bytes need the declared dtype to be decoded. A typed list is read by the member that is
  // set, whatever the dtype says: float32_data under a declared INT64 is still read as floats.
  if (tensor.data_case() == zyvo::Tensor::kRawData) {
    decode_raw_by_dtype(tensor.raw_data(), tensor.type().dtype(), out);
    return;
  }
  extract_lists(tensor, out);
}

int32_t checked_dim(int64_t dim, const std::string& what) {
  // Tested in 64 bits before the cast, which could otherwise turn an oversized dimension into a
  // plausible one. Zero is allowed.
  if (dim < 0 || dim > kMaxDim) {
    throw std::runtime_error("zyvo: " + what + ": dimension " + std::to_string(dim) +
                             " is out of range");
  }
  return static_cast<int32_t>(dim);
}

int32_t checked_index(int64_t value, const std::string& what, const char* array, size_t k) {
  // Only the fit into 32 bits is tested. A negative index passes here and is refused by check_csr,
  // which can name the row or the allowed range.
  if (value < std::numeric_limits<int32_t>::min() || value > kMaxDim) {
    throw std::runtime_error("zyvo: " + what + ": " + array + "[" + std::to_string(k) +
                             "] = " + std::to_string(value) + " is out of range");
  }
  return static_cast<int32_t>(value);
}

std::string default_what(const char* kind, const std::string& name) {
  return std::string(kind) + " '" + name + "'";
}

// Refuses CSR arrays that break the layout before they reach a tensor.
void check_csr(const std::string& what, int32_t rows, int32_t cols, size_t n_values,
               const std::vector<int>& indices, const std::vector<int>& indptr) {
  const auto fail = [&](const std::string& problem) {
    throw std::runtime_error("zyvo: " + what + ": " + problem);
  };
  // The two length tests come first because the rest indexes by them: `indices` up to n_values,
  // and `indptr` up to rows. They also guarantee at least one row pointer, so front() and back()
  // are valid.
  if (indices.size() != n_values) {
    fail(std::to_string(indices.size()) + " column indices for " + std::to_string(n_values) +
         " values");
  }
  if (indptr.size() != static_cast<size_t>(rows) + 1) {
    fail(std::to_string(indptr.size()) + " row pointers, expected " +
         std::to_string(int64_t{rows} + 1));
  }
  if (indptr.front() != 0) fail("row pointers start at " + std::to_string(indptr.front()));
  for (int32_t r = 0; r < rows; ++r) {
    const int begin = indptr[r];
    const int end = indptr[r + 1];
    // With the first pointer 0 and none below the one before it, `end` is never negative when it
    // is cast. Its upper limit must hold before the loop below reads indices[k].
    if (end < begin || static_cast<size_t>(end) > n_values) {
      fail("row pointers of row " + std::to_string(r) + " are out of order or beyond the " +
           std::to_string(n_values) + " values");
    }
    for (int k = begin; k < end; ++k) {
      if (indices[k] < 0 || indices[k] >= cols) {
        fail("column index " + std::to_string(indices[k]) + " of value " + std::to_string(k) +
             " is outside [0, " + std::to_string(cols) + ")");
      }
      // Strictly ascending order also rules out a column stored twice in a row. The comparison
      // starts afresh with each row: for row pointers [0, 2, 3], the indices [1, 4, 0] are valid,
      // since the 0 opens row 1.
      if (k > begin && indices[k] <= indices[k - 1]) {
        fail("column indices of row " + std::to_string(r) + " are not ascending");
      }
    }
  }
  // The loop cannot notice values left after the last row: row pointers [0, 2, 3] with 4 values
  // would leave the fourth in no row.
  if (static_cast<size_t>(indptr.back()) != n_values) {
    fail("row pointers end at " + std::to_string(indptr.back()) + ", expected the value count " +
         std::to_string(n_values));
  }
}

}  // namespace

void extract_floats(const zyvo::Tensor& tensor, std::vector<float>& out) {
  extract_tensor(tensor, out);
}

void extract_doubles(const zyvo::Tensor& tensor, std::vector<double>& out) {
  extract_tensor(tensor, out);
}

void extract_csr_floats(const zyvo::CSRMatrix& csr, std::vector<float>& out) {
  out.clear();
  if (csr.data_case() == zyvo::CSRMatrix::kRawData) {
    // Raw CSR bytes are read as float32 whatever element type the sparse tensor declares, since
    // this function sees only the matrix.
    decode_raw_by_dtype(csr.raw_data(), zyvo::FLOAT32, out);
    return;
  }
  extract_lists(csr, out);
}

Tensor tensor_from_proto(const zyvo::Tensor& tensor) {
  return tensor_from_proto(tensor, default_what("tensor", tensor.name()));
}

Tensor tensor_from_proto(const zyvo::Tensor& tensor, const std::string& what) {
  const auto& shape = tensor.type().shape();
  // A tensor without a shape is 1 x 1 and a single dimension makes one row, so [5] is 1 x 5. With
  // more than two, only the last two are read: [2, 3, 4] gives 3 x 4.
  int32_t rows = 1;
  int32_t cols = 1;
  if (shape.size() == 1) {
    cols = checked_dim(shape[0], what);
  } else if (shape.size() >= 2) {
    rows = checked_dim(shape[shape.size() - 2], what);
    cols = checked_dim(shape[shape.size() - 1], what);
  }

  // Both the type and the data must say strings; a tensor where only one does takes the float path
  // below.
  if (tensor.type().dtype() == zyvo::STRING && tensor.data_case() == zyvo::Tensor::kStringData) {
    const auto& strings = tensor.string_data().values();
    // Admission comes before the reserve, so a shape the limits refuse costs no memory for its
    // cells.
    LoadLimits::admit_tensor(what, rows, cols, sizeof(std::string),
                             static_cast<uint64_t>(strings.size()));
    const size_t count = static_cast<size_t>(int64_t{rows} * cols);
    std::vector<std::string> values;
    values.reserve(count);
    // Strings beyond rows x cols are left out, and the resize below fills missing ones with empty
    // strings, so the buffer fits the shape either way.
    for (size_t k = 0; k < count && k < static_cast<size_t>(strings.size()); ++k) {
      values.push_back(strings[static_cast<int>(k)]);
    }
    values.resize(count);
    return Tensor::from_strings(rows, cols, std::move(values));
  }

  std::vector<float> values;
  extract_floats(tensor, values);
  // The limits are told how many values the file really held, so this has to come before the
  // resize, which hides that number.
  LoadLimits::admit_tensor(what, rows, cols, sizeof(float), values.size());
  // A value list that does not match the shape is cut or filled with zeros, so that no reader
  // indexing rows x cols ever leaves the buffer.
  values.resize(static_cast<size_t>(int64_t{rows} * cols), 0.0f);
  return Tensor::from_floats(rows, cols, std::move(values));
}

Tensor sparse_from_proto(const zyvo::SparseTensor& sparse) {
  return sparse_from_proto(sparse, default_what("sparse tensor", sparse.name()));
}

Tensor sparse_from_proto(const zyvo::SparseTensor& sparse, const std::string& what) {
  const auto& shape = sparse.type().shape();
  // A missing dimension counts as 0 here, not as 1 as in a dense tensor, and only the first two
  // are read.
  const int32_t rows = shape.size() >= 1 ? checked_dim(shape[0], what) : 0;
  const int32_t cols = shape.size() >= 2 ? checked_dim(shape[1], what) : 0;
  // What it holds is what the file stores (the cells and row pointers), so the load is charged
  // only the row pointers an absent csr leaves to fill; its dense form is charged to the model's
  // budget for dense forms where one is made (sparse_as_dense).
  LoadLimits::admit_shape(what, rows, cols);

  float default_value = 0.0f;
  if (sparse.has_default_value()) {
    // The default goes through double whatever its kind: true becomes 1, and a string becomes NaN,
    // the value then given to cells that are not stored.
    default_value = static_cast<float>(scalar_as_double(scalar_val(sparse.default_value())));
  }

  std::vector<float> values;
  std::vector<int> indices;
  std::vector<int> indptr;
  if (sparse.has_csr()) {
    const zyvo::CSRMatrix& csr = sparse.csr();
    extract_csr_floats(csr, values);
    indices.reserve(static_cast<size_t>(csr.indices_size()));
    for (int k = 0; k < csr.indices_size(); ++k) {
      indices.push_back(checked_index(csr.indices(k), what, "indices", static_cast<size_t>(k)));
    }
    indptr.reserve(static_cast<size_t>(csr.indptr_size()));
    for (int k = 0; k < csr.indptr_size(); ++k) {
      indptr.push_back(checked_index(csr.indptr(k), what, "indptr", static_cast<size_t>(k)));
    }
    // Checked before the arrays are moved into the tensor, since its readers follow row pointers
    // and column indices straight into memory.
    check_csr(what, rows, cols, values.size(), indices, indptr);
  } else {
    LoadLimits::charge_padding(what, (static_cast<uint64_t>(rows) + 1) * sizeof(int));
    // One pointer more than there are rows, all 0, makes each row empty: 3 rows take 4 pointers,
    // and each cell reads as the default value.
    indptr.assign(static_cast<size_t>(rows) + 1, 0);
  }
  return Tensor::sparse_csr_f32(rows, cols, std::move(values), std::move(indices),
                                std::move(indptr), default_value);
}

Tensor sparse_as_dense(const zyvo::SparseTensor& sparse, const std::string& what) {
  Tensor tensor = sparse_from_proto(sparse, what);
  if (tensor.layout != TensorLayout::SPARSE_CSR) return tensor;
  // Charged before the dense cells are made, because a small file can declare a shape whose dense
  // form is very large.
  LoadLimits::charge_dense_form(what, tensor.rows, tensor.cols, &sparse);
  return tensor.to_float32();
}

// The pointer is borrowed, from `value` itself or from the map's entry, and is valid only as long
// as its owner. Null stands for an unset value and for a reference whose id the map lacks.
const zyvo::Tensor* unwrap_tv(const zyvo::TensorValue& value, const DenseEntryMap& dense_entries) {
  switch (value.value_case()) {
    case zyvo::TensorValue::kTensor:
      return &value.tensor();
    case zyvo::TensorValue::kTensorRef: {
      const auto it = dense_entries.find(value.tensor_ref().id());
      return it == dense_entries.end() ? nullptr : it->second;
    }
    default:
      return nullptr;
  }
}

std::vector<float> resolve_tensor(const zyvo::TensorValue& value,
                                  const DenseEntryMap& dense_entries) {
  const zyvo::Tensor* tensor = unwrap_tv(value, dense_entries);
  if (tensor == nullptr) throw std::runtime_error("graph_loader: TensorValue not resolvable");
  std::vector<float> values;
  extract_floats(*tensor, values);
  return values;
}

// Either sign is enough: raw bytes declared FLOAT64, or a float64 list under another declared
// type. A null tensor, as unwrap_tv may return, holds none.
bool holds_doubles(const zyvo::Tensor* tensor) {
  return tensor != nullptr && (tensor->type().dtype() == zyvo::FLOAT64 ||
                               tensor->data_case() == zyvo::Tensor::kFloat64Data);
}

template <FloatOrDouble T>
void extract_values(const zyvo::Tensor& tensor, std::vector<T>& out) {
  extract_tensor(tensor, out);
}

template <FloatOrDouble T>
std::vector<T> required_values(const zyvo::TensorValue& value, const DenseEntryMap& dense_entries) {
  // Both branches fail with the same message when nothing resolves; they differ only in the
  // element type extracted.
  if constexpr (std::is_same_v<T, float>) {
    return resolve_tensor(value, dense_entries);
  } else {
    const zyvo::Tensor* tensor = unwrap_tv(value, dense_entries);
    if (tensor == nullptr) throw std::runtime_error("graph_loader: TensorValue not resolvable");
    std::vector<T> out;
    extract_tensor(*tensor, out);
    return out;
  }
}

template <FloatOrDouble T>
std::vector<T> optional_values(const zyvo::TensorValue& value, const DenseEntryMap& dense_entries) {
  std::vector<T> out;
  // An unset value, an unknown reference and a tensor without values all give an empty list, so
  // callers cannot tell them apart.
  if (const zyvo::Tensor* tensor = unwrap_tv(value, dense_entries)) extract_tensor(*tensor, out);
  return out;
}

// The template bodies are visible only in this source file, so other files link against these
// instances.
template void extract_values(const zyvo::Tensor&, std::vector<float>&);
template void extract_values(const zyvo::Tensor&, std::vector<double>&);
template std::vector<float> required_values(const zyvo::TensorValue&, const DenseEntryMap&);
template std::vector<double> required_values(const zyvo::TensorValue&, const DenseEntryMap&);
template std::vector<float> optional_values(const zyvo::TensorValue&, const DenseEntryMap&);
template std::vector<double> optional_values(const zyvo::TensorValue&, const DenseEntryMap&);

void require_table_values(const std::string& what, const char* table, size_t held, int64_t needed,
                          const std::string& whose) {
  // Compared as signed numbers, so a negative need would pass instead of wrapping to a huge one.
  // Extra values are accepted.
  if (static_cast<int64_t>(held) < needed) {
    throw std::runtime_error("zyvo: " + what + ": " + table + " hold " + std::to_string(held) +
                             " values, " + whose + " needs " + std::to_string(needed));
  }
}

void admit_table_shape(const std::string& what, const char* table, int64_t rows, int64_t cols,
                       size_t elem_bytes, size_t held) {
  LoadLimits::admit_tensor(what + " " + table, rows, cols, elem_bytes, held);
  // Both dimensions are now in [0, 2^31 - 1]: the product is exact in 64 bits.
  const int64_t needed = rows * cols;
  // require_table_values repeats this comparison; testing here first means the shape text is built
  // only for a table that fails.
  if (static_cast<int64_t>(held) < needed) {
    require_table_values(what, table, held, needed,
                         "shape " + std::to_string(rows) + "x" + std::to_string(cols));
  }
}

void require_empty_or_per_output(const std::string& what, const char* list, size_t held,
                                 int64_t count, const char* owner, const char* units) {
  // An empty list means the model gives none and passes. For 3 outputs, 1 or 2 values are refused,
  // while 3 or more pass.
  if (held != 0 && static_cast<int64_t>(held) < count) {
    throw std::runtime_error("zyvo: " + what + ": " + list + " holds " + std::to_string(held) +
                             " values, the " + owner + " has " + std::to_string(count) + " " +
                             units);
  }
}

void admit_score_row(const std::string& what, int64_t width, bool backed,
                     uint64_t carried_otherwise, size_t elem_bytes) {
  // A backed row counts as carried in full: width 10 is admitted with 10 values behind it.
  // Otherwise the caller's own figure stands for what the file holds.
  const uint64_t carried = backed ? static_cast<uint64_t>(width) : carried_otherwise;
  LoadLimits::admit_tensor(what, 1, width, elem_bytes, carried);
}

}  // namespace zyvo::rt::impl
