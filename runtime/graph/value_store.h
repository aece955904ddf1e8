// ValueStore: the named values one graph run (or one nested evaluation) reads and writes, with
// fallback to enclosing scopes and to the model's constants. A store belongs to the single thread
// that runs its graph and has no lock; parents and the constant map are only read through it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

struct RequestBound;

using ConstantMap = std::unordered_map<std::string, std::shared_ptr<const Tensor>>;

// Invariants:
//  1. A parent store outlives every child made from it; the constant map outlives every store
//     that points at it.
//  2. A child takes its parent's `constants`, so one chain sees a single constant map.
//  3. Constants are shared and never modified through a store.
class ValueStore {
 public:
  TensorMap values;                        // this scope's values; the only way to write one
  const ConstantMap* constants = nullptr;  // the model's constants; not owned, may be null
  const ValueStore* parent = nullptr;      // the enclosing scope; not owned, may be null
  // The rows of the whole request when this run computes one chunk of them, else 0. Bounds that
  // grow with the rows are checked against it, so that whether a request is refused does not
  // depend on how it is split.
  int request_rows = 0;
  // Where a run over one chunk of a request leaves the bounds only the whole request's figures
  // decide (request_bounds.h); null when the run covers the request, which decides them itself.
  std::vector<RequestBound>* request_bounds = nullptr;

  ValueStore() = default;
  // An outermost store of a graph run (or a composite's inner graph).
  explicit ValueStore(const ConstantMap* constant_map) : constants(constant_map) {}
  // A nested scope: sees `enclosing`'s values and its constants. `enclosing` may be null.
  explicit ValueStore(const ValueStore* enclosing)
      : constants(enclosing ? enclosing->constants : nullptr),
        parent(enclosing),
        request_rows(enclosing ? enclosing->request_rows : 0),
        request_bounds(enclosing ? enclosing->request_bounds : nullptr) {}

  // The value of `name`: this store's values, then each ancestor's, nearest first, then the
  // constants. Throws std::runtime_error "zyvo: graph value '<name>' not found" on a miss. The
  // reference is valid while its holder lives and nobody replaces that value.
  const Tensor& get(const std::string& name) const;
  // True exactly when get(name) would succeed; never throws.
  bool has(const std::string& name) const noexcept;
  // get() without the throw: null on a miss.
  const Tensor* find(const std::string& name) const noexcept;
};

}  // namespace zyvo::rt::impl
