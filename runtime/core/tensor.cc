/*
 * Implements how a tensor obtains, copies, hands over and gives up its memory, and how one element
 * is read. Shapes are checked first; a 1 x 1 number then goes into the inline slot, and other
 * dense values get a store: rows of the answer, a kept buffer, a fresh allocation or an adopted
 * vector. Strings and CSR arrays live in the extras instead. A DenseStore frees nothing by itself:
 * the kind, size and account recorded when it is made tell release() how to free and credit it, so
 * those fields must travel together and have one owner.
 */
#include "runtime/core/tensor.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/core/block_buffers.h"
#include "runtime/core/csr_check.h"
#include "runtime/core/element_read.h"
#include "runtime/core/output_placement.h"
#include "runtime/core/poison.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt {

namespace {

// After kNone the caller must write every byte before reading any, since a reused buffer may still
// hold an earlier value.
enum class Fill : uint8_t { kZeros, kNone };

// An ARRAY store of `nbytes` bytes, zero-filled or left for the caller to write; empty when nbytes
// is 0. A large one is a buffer kept for reuse (block_buffers.h) when one of that size is.
Tensor::DenseStore make_array_store(uint64_t nbytes, Fill fill) {
  Tensor::DenseStore store;
  if (nbytes == 0) return store;
  const bool large = nbytes >= impl::kChargedBytes;
  impl::WorkingMemory* account = nullptr;
  // A kept buffer brings its own account with it, so the charge below is made only when none was
  // found.
  if (large) store.data = impl::take_kept_buffer(nbytes, &account);
  if (store.data == nullptr) {
    // Charged before the memory is taken, so a prediction past its allowance never holds it.
    account = impl::charge_current(nbytes);
    try {
      store.data = large ? impl::allocate_buffer(nbytes) : new unsigned char[nbytes];
      if (!large) impl::poison_unwritten(store.data, nbytes);
    } catch (...) {
      // No store exists yet to carry the account, so the charge has to be given back here or it
      // would outlive the failed allocation.
      impl::credit_charge(account, nbytes);
      throw;
    }
  }
  if (fill == Fill::kZeros) std::memset(store.data, 0, nbytes);
  store.account = account;
  store.nbytes = nbytes;
  store.kind = DenseOwnerKind::ARRAY;
  return store;
}

// The store of a dense tensor of that shape: the rows of the answer offered for it
// (output_placement.h), else an ARRAY store.
Tensor::DenseStore make_dense_store(DataType dtype, int rows, int cols, uint64_t nbytes,
                                    Fill fill) {
  // An empty tensor leaves the offers alone. Placed rows carry no account and are BORROWED, so
  // release() forgets them without freeing any part of the answer.
  void* placed = nbytes != 0 ? impl::take_placed_rows(dtype, rows, cols) : nullptr;
  if (placed == nullptr) return make_array_store(nbytes, fill);
  Tensor::DenseStore store;
  store.data = placed;
  store.nbytes = nbytes;
  store.kind = DenseOwnerKind::BORROWED;
  if (fill == Fill::kZeros) {
    std::memset(placed, 0, nbytes);
  } else {
    impl::poison_unwritten(placed, nbytes);
  }
  return store;
}

// A tensor of that element type and shape with nothing stored yet: SCALAR (slot zero) when 1 x 1,
// else DENSE with an empty store.
Tensor unfilled_tensor(DataType dtype, int rows, int cols) {
  Tensor t;
  t.dtype = dtype;
  t.rows = rows;
  t.cols = cols;
  if (rows == 1 && cols == 1) t.layout = TensorLayout::SCALAR;
  return t;
}

Tensor make_dense(DataType dtype, int rows, int cols, Fill fill) {
  const uint64_t nbytes = impl::checked_byte_count(rows, cols, Tensor::elem_size(dtype));
  Tensor t = unfilled_tensor(dtype, rows, cols);
  // A 1 x 1 result ignores `fill` and takes no offer, as its value sits in the tensor itself.
  if (t.layout != TensorLayout::SCALAR) t.store = make_dense_store(dtype, rows, cols, nbytes, fill);
  return t;
}

// Takes the vector by value: callers move their buffer in, and nothing is copied.
template <typename Element>
Tensor::DenseStore adopt_vector(std::vector<Element> values, DenseOwnerKind kind) {
  Tensor::DenseStore store;
  if (values.empty()) return store;  // the argument frees its buffer
  const uint64_t nbytes = values.size() * sizeof(Element);
  impl::WorkingMemory* account = impl::charge_current(nbytes);
  std::vector<Element>* owner = nullptr;
  try {
    // Moving the vector to the heap keeps its buffer where it is, and release() later deletes this
    // object through a cast chosen by `kind`. Element and `kind` must therefore agree: unsigned
    // char with BYTE_VECTOR, float with FLOAT_VECTOR, double with OTHER_VECTOR.
    owner = new std::vector<Element>(std::move(values));
  } catch (...) {
    impl::credit_charge(account, nbytes);
    throw;
  }
  store.data = owner->data();
  store.nbytes = nbytes;
  store.owner = owner;
  store.kind = kind;
  store.account = account;
  return store;
}

void fill_floats(void* data, uint64_t count, float value) {
  auto* out = static_cast<float*>(data);
  for (uint64_t i = 0; i < count; ++i) out[i] = value;
}

std::string shape_text(int64_t rows, int64_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace

// Leaves the store empty with kind NONE, so a second call finds nothing to free or credit.
void Tensor::DenseStore::release() {
  switch (kind) {
    case DenseOwnerKind::ARRAY:
      // The same threshold as in make_array_store decides between new[] and a large buffer, so
      // `nbytes` must still be the size that was allocated; a changed value could pick the wrong
      // way to free it.
      if (nbytes < impl::kChargedBytes) {
        delete[] static_cast<unsigned char*>(data);
      } else if (impl::keep_freed_buffer(data, nbytes, account)) {
        account = nullptr;  // credited where it is kept
      } else {
        impl::release_buffer(data, nbytes);
      }
      break;
    case DenseOwnerKind::BYTE_VECTOR:
      delete static_cast<std::vector<unsigned char>*>(owner);
      break;
    case DenseOwnerKind::FLOAT_VECTOR:
      delete static_cast<std::vector<float>*>(owner);
      break;
    case DenseOwnerKind::OTHER_VECTOR:
      delete static_cast<std::vector<double>*>(owner);
      break;
    case DenseOwnerKind::BORROWED:
    case DenseOwnerKind::NONE:
      break;
  }
  // Credited after the memory is given up, the mirror of charging before it is taken. The null
  // account of a buffer that was kept prevents a second credit here.
  impl::credit_charge(account, nbytes);
  data = nullptr;
  nbytes = 0;
  owner = nullptr;
  kind = DenseOwnerKind::NONE;
  account = nullptr;
}

// The body runs before the members are destroyed, so the vector can still be moved out whole, with
// its capacity.
Tensor::Extras::~Extras() {
  impl::credit_charge(strings_account, strings_charged);
  // A text value's cells are made again by the next block on this thread: their room is kept.
  if (strings.capacity() > 0) impl::keep_string_cells(std::move(strings));
}

// Does nothing when the strings are already charged or no prediction is current on this thread.
void Tensor::Extras::charge_strings() {
  if (strings_account != nullptr || impl::current_prediction_memory() == nullptr) return;
  // Counts the room for cells, used or not, plus the length of each text: where a std::string
  // takes 32 bytes, a capacity of 4 holding "ab" and "cde" comes to 4 * 32 + 5 = 133.
  uint64_t bytes = strings.capacity() * sizeof(std::string);
  for (const std::string& s : strings) bytes += s.size();
  strings_account = impl::charge_current(bytes);
  // The amount is recorded only with an account to match, so the destructor credits exactly what
  // was charged.
  if (strings_account != nullptr) strings_charged = bytes;
}

Tensor::Tensor(int rows_in, int cols_in, float value) : rows(rows_in), cols(cols_in) {
  const uint64_t nbytes = impl::checked_byte_count(rows_in, cols_in, sizeof(float));
  if (rows_in == 1 && cols_in == 1) {
    layout = TensorLayout::SCALAR;
    std::memcpy(scalar, &value, sizeof(float));
    return;
  }
  // -0.0f compares equal to 0.0f but has its sign bit set, so clearing bytes would lose the sign;
  // it takes the fill loop instead.
  const bool zeros = value == 0.0f && !std::signbit(value);
  store = make_dense_store(DataType::FLOAT32, rows_in, cols_in, nbytes,
                           zeros ? Fill::kZeros : Fill::kNone);
  if (!zeros) fill_floats(store.data, nbytes / sizeof(float), value);
}

Tensor::Tensor(const Tensor& other)
    : dtype(other.dtype), rows(other.rows), cols(other.cols), layout(other.layout) {
  // Copies the owned bytes only; an external view stays a view of the same memory.
  if (other.store.data != nullptr && other.store.nbytes != 0) {
    // The copy owns an ARRAY store whatever kind the source had, so a copy of BORROWED rows
    // outlives the answer they lie in. Going past make_dense_store also keeps a copy from taking
    // an offer.
    store = make_array_store(other.store.nbytes, Fill::kNone);
    std::memcpy(store.data, other.store.data, other.store.nbytes);
  }
  std::memcpy(scalar, other.scalar, sizeof(scalar));
  if (other.extras) {
    try {
      extras = std::make_unique<Extras>();
      extras->external = other.extras->external;
      extras->strings = other.extras->strings;
      extras->charge_strings();
      if (other.extras->csr) extras->csr = std::make_unique<Csr>(*other.extras->csr);
    } catch (...) {
      // A constructor that throws never reaches ~Tensor, so the store must be released by hand;
      // the extras are freed by their unique_ptr.
      store.release();
      throw;
    }
  }
}

Tensor::Tensor(Tensor&& other) noexcept
    : dtype(other.dtype),
      rows(other.rows),
      cols(other.cols),
      layout(other.layout),
      store(other.store),
      extras(std::move(other.extras)) {
  std::memcpy(scalar, other.scalar, sizeof(scalar));
  // Both tensors would otherwise free the same memory. The source keeps its type, shape and layout
  // but has no store any more.
  other.store = DenseStore{};
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  dtype = other.dtype;
  rows = other.rows;
  cols = other.cols;
  layout = other.layout;
  // On self-assignment, releasing the store would free the very data that is to be kept.
  if (this != &other) {
    store.release();
    store = other.store;
    other.store = DenseStore{};
  }
  // memmove, because on self-assignment source and destination are the same bytes, which memcpy
  // does not allow.
  std::memmove(scalar, other.scalar, sizeof(scalar));
  // unique_ptr's move assignment destroys the old extras after taking the new ones and is a
  // no-op on self-assignment.
  if (this != &other) extras = std::move(other.extras);
  return *this;
}

Tensor& Tensor::operator=(const Tensor& other) {
  // The copy is complete before anything here changes, so if it throws this tensor keeps its old
  // value. Until the move, both values are in memory.
  if (this != &other) *this = Tensor(other);
  return *this;
}

// The explicit release is what frees the store, as DenseStore has no cleanup of its own.
Tensor::~Tensor() {
  extras.reset();
  store.release();
}

Tensor Tensor::dense(DataType dtype, int rows, int cols) {
  return make_dense(dtype, rows, cols, Fill::kZeros);
}

Tensor Tensor::uninitialized(DataType dtype, int rows, int cols) {
  return make_dense(dtype, rows, cols, Fill::kNone);
}

Tensor Tensor::from_raw(DataType dtype, int rows, int cols, std::vector<unsigned char> bytes) {
  const size_t size = elem_size(dtype);
  const uint64_t expected = impl::checked_byte_count(rows, cols, size);
  // A 2 x 3 tensor of 4-byte elements needs exactly 24 bytes. An exact match also ensures that the
  // inline copy below has a whole element to read.
  if (bytes.size() != expected) {
    throw std::invalid_argument("zyvo: tensor data of " + std::to_string(bytes.size()) +
                                " bytes does not fit shape " + shape_text(rows, cols) + " of " +
                                std::to_string(size) + "-byte elements (expected " +
                                std::to_string(expected) + " bytes)");
  }
  Tensor t = unfilled_tensor(dtype, rows, cols);
  if (t.layout == TensorLayout::SCALAR) {
    std::memcpy(t.scalar, bytes.data(), size);
    return t;
  }
  t.store = adopt_vector(std::move(bytes), DenseOwnerKind::BYTE_VECTOR);
  return t;
}

namespace {

// The numeric factories that adopt a vector: the count must match the shape, and 1 x 1 goes
// inline.
template <typename Element>
Tensor adopt_numeric(DataType dtype, int rows, int cols, std::vector<Element> values,
                     DenseOwnerKind kind, const char* type_name) {
  // The count is settled before `values` is read, so the 1 x 1 case has exactly one element to
  // copy. `dtype` must describe Element, since later reads interpret the bytes by `dtype` alone.
  const int64_t expected = impl::checked_element_count(rows, cols);
  if (values.size() != static_cast<uint64_t>(expected)) {
    throw std::invalid_argument("zyvo: " + std::to_string(values.size()) + " " + type_name +
                                " values do not fit shape " + shape_text(rows, cols) +
                                " (expected " + std::to_string(expected) + ")");
  }
  Tensor t = unfilled_tensor(dtype, rows, cols);
  if (t.layout == TensorLayout::SCALAR) {
    std::memcpy(t.scalar, values.data(), sizeof(Element));
    return t;
  }
  t.store = adopt_vector(std::move(values), kind);
  return t;
}

}  // namespace

Tensor Tensor::from_floats(int rows, int cols, std::vector<float> values) {
  return adopt_numeric(DataType::FLOAT32, rows, cols, std::move(values),
                       DenseOwnerKind::FLOAT_VECTOR, "float");
}

Tensor Tensor::from_doubles(int rows, int cols, std::vector<double> values) {
  return adopt_numeric(DataType::FLOAT64, rows, cols, std::move(values),
                       DenseOwnerKind::OTHER_VECTOR, "double");
}

Tensor Tensor::from_strings(int rows, int cols, std::vector<std::string> values) {
  const int64_t expected = impl::checked_element_count(rows, cols);
  if (values.size() != static_cast<uint64_t>(expected)) {
    throw std::invalid_argument("zyvo: " + std::to_string(values.size()) +
                                " strings do not fit shape " + shape_text(rows, cols) +
                                " (expected " + std::to_string(expected) + ")");
  }
  Tensor t;
  t.dtype = DataType::STRING;
  t.rows = rows;
  t.cols = cols;
  // Even a single string goes here rather than into the inline slot, which takes raw element
  // bytes.
  t.extras = std::make_unique<Extras>();
  t.extras->strings = std::move(values);
  // Called once the vector is in place, because the charge is computed from the capacity the
  // tensor really holds.
  t.extras->charge_strings();
  return t;
}

Tensor Tensor::sparse_csr_f32(int rows, int cols, std::vector<float> values,
                              std::vector<int> indices, std::vector<int> indptr,
                              float default_value) {
  const int64_t cells = impl::checked_element_count(rows, cols);
  // The loops below and get() index through these arrays without testing bounds again, so this has
  // to come first.
  impl::check_csr_arrays(rows, cols, values.size(), indices, indptr);

  // More than half of the cells stored: dense. The ratio is taken in single precision, so
  // exactly half stays sparse.
  const bool dense_result =
      cells > 0 && static_cast<float>(indices.size()) / static_cast<float>(cells) > 0.5f;
  // Of 20 cells, 10 stored give 0.5 and stay sparse, while 11 give 0.55 and become dense. The test
  // on `cells` avoids dividing by zero for an empty shape.
  if (dense_result) {
    Tensor t(rows, cols, 0.0f);
    auto* out = static_cast<float*>(t.mutable_data());
    // Cells with nothing stored must read as the default, so it is laid down first and the stored
    // values are written over it.
    if (default_value != 0.0f) fill_floats(out, static_cast<uint64_t>(cells), default_value);
    for (int r = 0; r < rows; ++r) {
      // Widened before multiplying: row 50,000 of 50,000 columns starts at 2,500,000,000, beyond a
      // 32-bit int.
      const int64_t row_base = int64_t{r} * cols;
      for (int k = indptr[r]; k < indptr[r + 1]; ++k) out[row_base + indices[k]] = values[k];
    }
    return t;
  }

  auto csr = std::make_unique<Csr>();
  // Values are kept as raw bytes, 12 for three floats, and get() reads them back by element index.
  // An empty vector may have a null data(), which memcpy must not be given.
  csr->values.resize(values.size() * sizeof(float));
  if (!values.empty()) std::memcpy(csr->values.data(), values.data(), csr->values.size());
  csr->indices = std::move(indices);
  csr->indptr = std::move(indptr);
  csr->default_value = static_cast<double>(default_value);
  Tensor t;
  t.rows = rows;
  t.cols = cols;
  t.layout = TensorLayout::SPARSE_CSR;
  t.extras = std::make_unique<Extras>();
  t.extras->csr = std::move(csr);
  return t;
}

double Tensor::get(int row, int col) const {
  // Returns ahead of the bounds test, so `row` and `col` play no part for a scalar.
  if (layout == TensorLayout::SCALAR) return impl::read_element<double>(dtype, scalar, 0);
  if (row < 0 || row >= rows || col < 0 || col >= cols) {
    throw std::out_of_range("zyvo: element (" + std::to_string(row) + ", " + std::to_string(col) +
                            ") is outside the tensor shape " + shape_text(rows, cols));
  }
  if (layout == TensorLayout::SPARSE_CSR) {
    const Csr& csr = *extras->csr;
    // Binary search in the half-open range [lo, hi) of the row, which needs its column indices
    // ascending. With columns 1, 4, 7 and col 5, the middle 4 is too small, then 7 is too large,
    // the range is empty and the default is returned. A row with nothing stored starts out empty.
    int lo = csr.indptr[row];
    int hi = csr.indptr[row + 1];
    while (hi > lo) {
      const int mid = lo + (hi - lo) / 2;
      if (csr.indices[mid] == col) {
        return impl::read_element<double>(dtype, csr.values.data(), static_cast<size_t>(mid));
      }
      if (col > csr.indices[mid]) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return csr.default_value;
  }
  // An external view takes precedence over the store.
  const auto* base =
      static_cast<const unsigned char*>(extras && extras->external ? extras->external : store.data);
  // Cells lie row by row: (2, 3) in a tensor of 5 columns is element 13.
  return impl::read_element<double>(dtype, base, static_cast<size_t>(int64_t{row} * cols + col));
}

// The reference points into the extras and lasts no longer than they do; a tensor without extras
// answers with one shared empty vector.
const std::vector<std::string>& Tensor::str_data() const {
  static const std::vector<std::string> kEmpty;
  return extras ? extras->strings : kEmpty;
}

}  // namespace zyvo::rt
