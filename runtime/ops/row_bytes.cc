/*
 * Works out how many bytes one output row takes from a table or number that the model fixes. Most
 * costs follow a tensor reference from the attributes into the constants, count the table's
 * elements, rows or columns, and multiply by the element size; the hashing cost reads an integer
 * attribute instead. The products saturate, so a huge shape stays a huge cost and does not wrap to
 * a small one.
 */
#include "runtime/ops/row_bytes.h"

#include <algorithm>
#include <string>

#include "runtime/core/tensor_size.h"
#include "runtime/ops/operator_helpers.h"

namespace zyvo::rt::impl {
namespace {

// The model's constant that attribute `key` refers to, or null.
const Tensor* referenced(const AttrMap& attrs, const ConstantMap& constants,
                         const std::string& key) {
  // The kind is tested before tensor_ref is read, so an attribute of another kind counts as no
  // table, just like an absent one.
  const auto attr = attrs.find(key);
  if (attr == attrs.end() || attr->second.kind != AttrKind::TENSOR_REF) return nullptr;
  const auto constant = constants.find(attr->second.tensor_ref);
  return constant == constants.end() ? nullptr : constant->second.get();
}

uint64_t floats(uint64_t columns) { return saturating_mul(columns, sizeof(float)); }

uint64_t elements_of(const Tensor* t) {
  if (t == nullptr) return 0;
  // Negative dimensions become 0 before the cast, which would otherwise turn -1 into a huge count.
  // A 3 by 4 table gives 12 elements, so 48 bytes as floats.
  return saturating_mul(static_cast<uint64_t>(std::max(t->rows, 0)),
                        static_cast<uint64_t>(std::max(t->cols, 0)));
}

}  // namespace

uint64_t one_float_per_category(const AttrMap& attrs, const ConstantMap& constants) {
  return floats(elements_of(referenced(attrs, constants, "categories")));
}

uint64_t one_float_per_term(const AttrMap& attrs, const ConstantMap& constants) {
  return floats(elements_of(referenced(attrs, constants, "vocabulary")));
}

uint64_t one_float_per_hashed_feature(const AttrMap& attrs, const ConstantMap&) {
  const int features = attr_i(attrs, "num_features", 262144);
  // The sign is tested before the cast to unsigned; the default gives 1,048,576 bytes a row.
  return features > 0 ? floats(static_cast<uint64_t>(features)) : 0;
}

uint64_t one_float_per_idf(const AttrMap& attrs, const ConstantMap& constants) {
  return floats(elements_of(referenced(attrs, constants, "idf")));
}

uint64_t one_float_per_embedding_column(const AttrMap& attrs, const ConstantMap& constants) {
  const Tensor* embeddings = referenced(attrs, constants, "embeddings");
  // Only the width counts: 5000 rows of 100 columns cost 400 bytes.
  return embeddings == nullptr ? 0 : floats(static_cast<uint64_t>(std::max(embeddings->cols, 0)));
}

uint64_t one_float_per_component(const AttrMap& attrs, const ConstantMap& constants) {
  const Tensor* components = referenced(attrs, constants, "components");
  return components == nullptr ? 0 : floats(static_cast<uint64_t>(std::max(components->rows, 0)));
}

uint64_t one_float_per_class(const AttrMap& attrs, const ConstantMap& constants) {
  return floats(elements_of(referenced(attrs, constants, "classes")));
}

uint64_t one_double_per_listed_term(const AttrMap& attrs, const ConstantMap& constants) {
  const Tensor* powers = referenced(attrs, constants, "powers");
  return powers == nullptr
             ? 0
             : saturating_mul(static_cast<uint64_t>(std::max(powers->rows, 0)), sizeof(double));
}

}  // namespace zyvo::rt::impl
