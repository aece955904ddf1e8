// Tensor: the two-dimensional value type of all prediction data (inputs, graph values, constants,
// outputs), and TensorMap, named tensors. A tensor has no internal synchronisation: const
// operations may run on many threads at once, any modification needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/data_type.h"

namespace zyvo::rt {

namespace impl {
class WorkingMemory;
}  // namespace impl

enum class TensorLayout : uint8_t {
  DENSE = 0,       // row-major store (or external view); STRING values live in extras->strings
  SPARSE_CSR = 1,  // compressed sparse rows in extras->csr
  SCALAR = 2,      // one 1 x 1 element in the inline slot
};

enum class DenseOwnerKind : uint8_t {
  NONE = 0,          // nothing owned; the store is empty
  ARRAY = 1,         // data came from new unsigned char[nbytes], or allocate_buffer when
                     // nbytes is kChargedBytes or more (block_buffers.h)
  BYTE_VECTOR = 2,   // owner is a heap std::vector<unsigned char>
  FLOAT_VECTOR = 3,  // owner is a heap std::vector<float>
  OTHER_VECTOR = 4,  // owner is a heap std::vector<double>
  BORROWED = 5,      // data lies in memory another tensor owns (the rows of an answer a row
                     // block writes in place: output_placement.h); nothing is freed
};

// Invariants:
//  1. DENSE numeric: rows x cols elements at r * cols + c; store.nbytes = rows * cols * elem_size;
//     no element means an empty store.
//  2. DENSE STRING: empty store, rows x cols strings in extras->strings. Text is never SCALAR.
//  3. SCALAR: rows = cols = 1, the element in `scalar` (little-endian, rest zero), empty store.
//  4. SPARSE_CSR: empty store, scalar zero, extras->csr present.
class Tensor {
 public:
  struct DenseStore {
    void* data = nullptr;
    uint64_t nbytes = 0;
    void* owner = nullptr;  // the heap vector `data` points into, for the vector kinds
    DenseOwnerKind kind = DenseOwnerKind::NONE;
    // The prediction account the buffer is charged to (nbytes of it), or null.
    impl::WorkingMemory* account = nullptr;

    // Frees the buffer by kind, credits its account, and leaves the store empty.
    void release();
  };

  struct Csr {
    std::vector<unsigned char> values;  // packed elements of the tensor's dtype
    std::vector<int32_t> indices;       // column of each stored element, ascending in a row
    std::vector<int32_t> indptr;        // rows + 1 row pointers
    double default_value = 0.0;         // value of every cell not stored
  };

  struct Extras {
    const void* external =
        nullptr;  // when set, dense reads use it instead of store.data; not owned
    std::vector<std::string> strings;
    std::unique_ptr<Csr> csr;
    // The prediction account the strings are charged to (strings_charged bytes of it), or null.
    impl::WorkingMemory* strings_account = nullptr;
    uint64_t strings_charged = 0;

    Extras() = default;
    Extras(const Extras&) = delete;
    Extras& operator=(const Extras&) = delete;
    ~Extras();
    // Charges the strings to the prediction account current on this thread, if any.
    void charge_strings();
  };

  DataType dtype = DataType::FLOAT32;
  int32_t rows = 0;
  int32_t cols = 1;
  TensorLayout layout = TensorLayout::DENSE;
  DenseStore store;
  unsigned char scalar[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::unique_ptr<Extras> extras;

  Tensor() = default;
  // FLOAT32 tensor of the given shape with every element `value` (SCALAR when 1 x 1).
  Tensor(int rows, int cols, float value);
  Tensor(const Tensor& other);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(const Tensor& other);
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  // Factories. Sizes are computed in 64 bits; a negative dimension or a byte count that does not
  // fit in memory throws std::length_error. 1 x 1 numeric results take the SCALAR layout.
  static Tensor dense(DataType dtype, int rows, int cols);
  // The same shape and layout as dense, but the elements of an ARRAY store are not set: for a
  // buffer the caller writes in full before anything reads it (the inline slot of a 1 x 1 result
  // is still zero). Debug builds fill the store with 0xFF bytes, so a read of an element nobody
  // wrote shows in tests as NaN or -1.
  static Tensor uninitialized(DataType dtype, int rows, int cols);
  // Adopts `bytes` (row-major elements). Throws std::invalid_argument when the byte count is not
  // rows * cols * elem_size(dtype).
  static Tensor from_raw(DataType dtype, int rows, int cols, std::vector<unsigned char> bytes);
  // Adopts `values`. Throws std::invalid_argument when the count is not rows * cols.
  static Tensor from_floats(int rows, int cols, std::vector<float> values);
  // FLOAT64 counterpart of from_floats.
  static Tensor from_doubles(int rows, int cols, std::vector<double> values);
  // DENSE STRING tensor that adopts `values` (row-major; never SCALAR, even when 1 x 1). Throws
  // std::invalid_argument when the count is not rows * cols.
  static Tensor from_strings(int rows, int cols, std::vector<std::string> values);
  // Dense when more than half of the cells are stored, else SPARSE_CSR. Throws
  // std::invalid_argument for CSR arrays that break the layout's rules.
  static Tensor sparse_csr_f32(int rows, int cols, std::vector<float> values,
                               std::vector<int> indices, std::vector<int> indptr,
                               float default_value);

  // Numeric reading of element (row, col) in any layout, as a double. SCALAR ignores row and col;
  // otherwise a position outside the shape throws std::out_of_range.
  double get(int row, int col) const;

  const std::vector<std::string>& str_data() const;

  // Read pointer: the inline slot for SCALAR, else the external view when set, else the store.
  const void* data() const {
    if (layout == TensorLayout::SCALAR) return scalar;
    if (extras && extras->external) return extras->external;
    return store.data;
  }
  // Write pointer for filling a freshly made tensor: the inline slot for SCALAR, else the store.
  void* mutable_data() { return layout == TensorLayout::SCALAR ? scalar : store.data; }

  static constexpr size_t elem_size(DataType dtype) { return ::zyvo::rt::elem_size(dtype); }

  // Conversions (tensor_convert.cc): dense or inline copies of the given precision. A source whose
  // own buffer is shorter than its shape, or whose CSR arrays are malformed, throws
  // std::invalid_argument. to_sparse converts any source that is not dense or inline FLOAT32
  // with to_float32 first.
  Tensor to_float32() const;
  Tensor to_float64() const;
  static Tensor to_sparse(const Tensor& source, float eps);
};

using TensorMap = std::unordered_map<std::string, Tensor>;

namespace impl {
// Bulk precision casts; identical to element-by-element conversion. n <= 0 writes nothing.
void upcast_f32_to_f64(const float* src, double* dst, int n);
void downcast_f64_to_f32(const double* src, float* dst, int n);
}  // namespace impl

}  // namespace zyvo::rt
