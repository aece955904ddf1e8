// Tensor-valued data of a model file (zyvo::Tensor, zyvo::SparseTensor, zyvo::CSRMatrix,
// zyvo::TensorValue) turned into flat arrays and runtime tensors. Called while a model loads by
// graph construction, attribute conversion, the verification cases and the model-body
// converters. Pure apart from the load's allocation allowance (load_limits.h); thread-confined
// to the loading thread like the parsed message they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/zyvo.pb.h"
#include "runtime/core/float_or_double.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

// Tensor-entry id -> that entry's dense tensor message. Points into the parsed model, which
// outlives every use; built by graph construction, read by the model-body converters.
using DenseEntryMap = std::unordered_map<std::string, const zyvo::Tensor*>;

// The numeric values of `tensor` as floats, in stored order; `out` is emptied first. raw_data is
// decoded by the dtype (FLOAT32, FLOAT64, INT32, INT64 little-endian; other dtypes give nothing;
// trailing partial elements are ignored); of the lists, float32/float64/int32/int64_data are read
// and the others give nothing. Never allocates more than the message carries.
void extract_floats(const zyvo::Tensor& tensor, std::vector<float>& out);
// The same in double precision (FLOAT64 data kept exactly).
void extract_doubles(const zyvo::Tensor& tensor, std::vector<double>& out);
// The stored values of a CSR matrix as floats; its raw_data is always little-endian FLOAT32.
void extract_csr_floats(const zyvo::CSRMatrix& csr, std::vector<float>& out);

// A dense tensor message as a graph value. Shape: no dimensions 1 x 1, one dimension n 1 x n,
// more rows x cols from the last two. STRING dtype with string_data gives a STRING tensor whose
// strings are cut or padded (empty) to rows x cols; everything else a FLOAT32 tensor of the
// extracted values, cut or zero-padded to rows x cols (SCALAR when 1 x 1). Negative or oversized
// shapes and padding beyond the load's allowance throw std::runtime_error naming `what`.
Tensor tensor_from_proto(const zyvo::Tensor& tensor, const std::string& what);
// The same, naming the tensor by its own name in messages.
Tensor tensor_from_proto(const zyvo::Tensor& tensor);

// A sparse tensor message as a FLOAT32 graph value: rows and cols from the first two dimensions
// (missing ones 0), the default value from default_value (absent: 0, a string: NaN), the cells
// from csr (absent: none stored). The CSR arrays are checked (rows + 1 non-decreasing pointers
// from 0 to the value count, one column per value, columns inside [0, cols) and ascending within
// a row); arrays that break them throw std::runtime_error naming `what`. The load is charged what
// the tensor stores, not its dense size.
Tensor sparse_from_proto(const zyvo::SparseTensor& sparse, const std::string& what);
Tensor sparse_from_proto(const zyvo::SparseTensor& sparse);
// sparse_from_proto made dense once, as a case tensor or a graph constant that a node reads is
// held: the FLOAT32 copy to_float32 gives, charged to the model's budget for dense forms
// (LoadLimits::charge_dense_form) once per message and load, so that no reader expands it again
// per request.
Tensor sparse_as_dense(const zyvo::SparseTensor& sparse, const std::string& what);

// The dense message a tensor value stands for: the inline tensor, or the dense entry its
// reference names; null for a sparse value, an unset value or an id no dense entry carries.
const zyvo::Tensor* unwrap_tv(const zyvo::TensorValue& value, const DenseEntryMap& dense_entries);
// extract_floats of unwrap_tv; throws std::runtime_error "graph_loader: TensorValue not
// resolvable" when there is nothing to read.
std::vector<float> resolve_tensor(const zyvo::TensorValue& value,
                                  const DenseEntryMap& dense_entries);

// Whether a model body keeps a tensor's values in double precision: its dtype is FLOAT64 or its
// values are a float64_data list. False for null (an unresolved value).
bool holds_doubles(const zyvo::Tensor* tensor);

// extract_floats or extract_doubles, as T says.
template <FloatOrDouble T>
void extract_values(const zyvo::Tensor& tensor, std::vector<T>& out);
// A table a model body cannot do without, in T; throws std::runtime_error "graph_loader:
// TensorValue not resolvable" when there is nothing to read (resolve_tensor for float).
template <FloatOrDouble T>
std::vector<T> required_values(const zyvo::TensorValue& value, const DenseEntryMap& dense_entries);
// An optional table, in T: empty when the value is unset or does not resolve.
template <FloatOrDouble T>
std::vector<T> optional_values(const zyvo::TensorValue& value, const DenseEntryMap& dense_entries);

// Count checks of the model-body converters, run before any count is narrowed to 32 bits or sizes
// an array. `what` names the node ("linear node 'x'"); every refusal is a std::runtime_error.
//
// Refuses a table holding fewer values than `needed`: "zyvo: <what>: <table> hold <held> values,
// <whose> needs <needed>", where `whose` says what asks for them ("the model", "shape 2x3").
void require_table_values(const std::string& what, const char* table, size_t held, int64_t needed,
                          const std::string& whose);
// A rows x cols table from the file's declared shape: LoadLimits::admit_tensor under
// "<what> <table>" (dimensions in [0, 2^31 - 1], at most 2^31 - 1 elements, within the load's
// allowance), then require_table_values for rows x cols values with `whose` "shape <rows>x<cols>".
void admit_table_shape(const std::string& what, const char* table, int64_t rows, int64_t cols,
                       size_t elem_bytes, size_t held);
// Refuses a per-output list (intercepts, biases) that is neither empty (every entry 0) nor at
// least `count` long: "zyvo: <what>: <list> holds <held> values, the <owner> has <count> <units>".
void require_empty_or_per_output(const std::string& what, const char* list, size_t held,
                                 int64_t count, const char* owner, const char* units);
// Admits the per-row score scratch of `width` elements, named `what`: backed by the file when a
// weight table of `width` rows stands behind it (`backed`), else by `carried_otherwise` values.
void admit_score_row(const std::string& what, int64_t width, bool backed,
                     uint64_t carried_otherwise, size_t elem_bytes);

}  // namespace zyvo::rt::impl
