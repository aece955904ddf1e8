/*
 * Supplies the projections with single-precision input, size checks that return a named error
 * before any element is read, and component matrices packed ahead of the runs. At load, hold_pack
 * stores a pack in the memo table reached through the node's attributes, keyed by the constant's
 * address. During a run, held_pack rebuilds the key from the tensor about to be read, so only that
 * same tensor object finds the pack.
 */
#include "runtime/ops/features/decomposition_input.h"

#include <string>
#include <utility>

#include "runtime/core/memo_table.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {

SinglePrecisionX::SinglePrecisionX(const FeatureMatrix& x) : cols_(x.cols()) {
  if (x.is_f64()) {
    // The conversion is kept as a member because data_ points into it for the life of this object.
    converted_ = x.tensor().to_float32();
    data_ = static_cast<const float*>(converted_.data());
  } else {
    data_ = x.data<float>();
  }
}

Status require_features(std::string_view op_name, int64_t width, int64_t needed) {
  if (width >= needed) return Status();
  return op_error(op_name, "input has " + std::to_string(width) + " features, model expects " +
                               std::to_string(needed));
}

Status require_elements(std::string_view op_name, std::string_view what, int64_t held,
                        int64_t needed) {
  if (held >= needed) return Status();
  return op_error(op_name, std::string(what) + " has " + std::to_string(held) +
                               " elements, model expects " + std::to_string(needed));
}

Status require_full_matrix(std::string_view op_name, std::string_view what,
                           const Parameter<float>& p) {
  // Widened before multiplying, since a shape such as 50000 x 50000 has 2.5 billion elements, more
  // than 32 bits hold.
  const int64_t shape = int64_t{p.rows()} * p.cols();
  if (p.size() >= shape) return Status();
  return op_error(op_name, std::string(what) + " holds " + std::to_string(p.size()) +
                               " elements, fewer than its shape of " + std::to_string(p.rows()) +
                               " x " + std::to_string(p.cols()));
}

namespace {

std::string pack_key(const Tensor* source) {
  std::string key(1, 'C');
  const auto address = reinterpret_cast<uintptr_t>(source);
  // The length is given explicitly because the address bytes can include zeros.
  key.append(reinterpret_cast<const char*>(&address), sizeof address);
  return key;
}

}  // namespace

// Every path returns OK: a node that cannot be packed here just stays without a pack, and its runs
// read the matrix themselves.
Status hold_pack(const PrepareContext& node, const char* attr_name) {
  MemoTable* memo = memo_of(node.attrs);
  const auto ref = node.attrs.find(attr_name);
  if (memo == nullptr || ref == node.attrs.end() || ref->second.tensor_ref.empty()) {
    return Status();
  }
  const auto constant = node.constants.find(ref->second.tensor_ref);
  if (constant == node.constants.end()) return Status();
  const Parameter<float> values(constant->second.get());
  // Only ok() matters and the message is dropped, so attr_name fills both name arguments; a run
  // makes the same check under its operator's name.
  if (values.rows() <= 0 || values.cols() <= 0 ||
      !require_full_matrix(attr_name, attr_name, values).ok()) {
    return Status();
  }
  // The charge counts vectors rounded up to a multiple of 8: 13 rows are charged as 16, and 16
  // stay 16.
  const int64_t padded = (int64_t{values.rows()} + 7) / 8 * 8;
  // Beyond what is left of the budget (the dense form of a sparse entry takes most of it), each
  // call packs its own as it did, rather than the model being refused.
  if (!node.charge_dense(std::string("its packed ") + attr_name, values.cols(), padded).ok()) {
    return Status();
  }
  auto held = std::make_shared<HeldPack>();
  held->source = constant->second;
  held->packed = pack_components(values.data(), values.rows(), values.cols(), values.cols());
  memo->hold(pack_key(constant->second.get()), std::shared_ptr<const HeldPack>(std::move(held)));
  return Status();
}

// A null result is an ordinary outcome that callers must handle. Since a pack keeps its source
// alive, a different tensor cannot reuse that address and match the wrong pack.
std::shared_ptr<const HeldPack> held_pack(const AttrMap& attrs, const Tensor* source) {
  MemoTable* memo = memo_of(attrs);
  if (memo == nullptr || source == nullptr) return nullptr;
  return memo->find<HeldPack>(pack_key(source));
}

}  // namespace zyvo::rt::impl
