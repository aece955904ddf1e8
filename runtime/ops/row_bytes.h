// The row costs operators register (OperatorEntry::row_bytes): the bytes one row of a run takes
// in the outputs whose widths the model's file fixes (a table, or an attribute's number), read
// once at load; they size the model's row blocks. Each names what fixes its operator's width; a
// table taken from an input of the run, or missing, fixes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/expr/attr_value.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

// The signature of every cost (see RowBytesRule); each name declares one function.
using RowBytes = uint64_t(const AttrMap& attrs, const ConstantMap& constants);

// One float column per element of the "categories" table (the one-hot encoders).
RowBytes one_float_per_category;
// One float column per element of "vocabulary" (CountVectorizer).
RowBytes one_float_per_term;
// One float column per feature of "num_features" (HashingVectorizer; its default 262,144 when
// absent, nothing when it reads below 1, which the operator refuses).
RowBytes one_float_per_hashed_feature;
// One float column per element of "idf" (TfIdfTransformer).
RowBytes one_float_per_idf;
// One float column per column of "embeddings" (Word2Vec).
RowBytes one_float_per_embedding_column;
// One float column per row of "components" (the decompositions).
RowBytes one_float_per_component;
// One float column per element of "classes" (the label binarizers).
RowBytes one_float_per_class;
// One double column per term (row) of a listed "powers" table (PolynomialFeatures, whose
// precision follows its input's).
RowBytes one_double_per_listed_term;

}  // namespace zyvo::rt::impl
