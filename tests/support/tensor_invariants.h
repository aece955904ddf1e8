// The tensor invariants as one check, for tests and fuzz targets: tensor_fault names the first
// broken invariant of a tensor, or returns an empty string. No test framework needed; pure.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/tensor.h"

namespace zyvo::rt::testing {

enum class TensorForm {
  kAny,      // the invariants every tensor keeps
  kDecoded,  // also what a request decoder gives: no CSR, and a 1 x 1 number is inline
};

inline std::string tensor_fault(const Tensor& t, TensorForm form = TensorForm::kAny) {
  if (t.rows < 0 || t.cols < 0) return "negative shape";
  const uint64_t n = static_cast<uint64_t>(t.rows) * static_cast<uint64_t>(t.cols);
  const bool store_empty = t.store.data == nullptr && t.store.nbytes == 0 &&
                           t.store.owner == nullptr && t.store.kind == DenseOwnerKind::NONE;
  const bool external = t.extras && t.extras->external != nullptr;
  if (t.dtype == DataType::STRING) {
    if (t.layout != TensorLayout::DENSE) return "text that is not DENSE";
    if (!store_empty) return "text with a numeric store";
    if (t.str_data().size() != n) {
      return std::to_string(t.str_data().size()) + " strings for " + std::to_string(n) + " cells";
    }
    return "";
  }
  switch (t.layout) {
    case TensorLayout::SCALAR:
      if (t.rows != 1 || t.cols != 1) return "SCALAR that is not 1 x 1";
      if (!store_empty) return "SCALAR with a store";
      for (size_t i = Tensor::elem_size(t.dtype); i < sizeof(t.scalar); ++i) {
        if (t.scalar[i] != 0) return "SCALAR slot with bytes past its element";
      }
      return "";
    case TensorLayout::SPARSE_CSR: {
      if (form == TensorForm::kDecoded) return "a decoded tensor that is SPARSE_CSR";
      if (!store_empty) return "SPARSE_CSR with a store";
      if (!t.extras || !t.extras->csr) return "SPARSE_CSR without CSR arrays";
      const Tensor::Csr& csr = *t.extras->csr;
      if (csr.indptr.size() != static_cast<size_t>(t.rows) + 1) return "wrong row pointer count";
      if (csr.values.size() != csr.indices.size() * Tensor::elem_size(t.dtype)) {
        return "CSR values and indices differ in count";
      }
      return "";
    }
    case TensorLayout::DENSE:
      if (form == TensorForm::kDecoded && n == 1)
        return "a decoded 1 x 1 number that is not inline";
      if (external) return store_empty ? "" : "external view with a store";
      if (t.store.nbytes != n * Tensor::elem_size(t.dtype)) {
        return std::to_string(t.store.nbytes) + " store bytes for " + std::to_string(n) +
               " elements";
      }
      if ((t.store.nbytes == 0) != (t.store.data == nullptr)) return "store data and size disagree";
      return "";
  }
  return "unknown layout";
}

}  // namespace zyvo::rt::testing
