// AttrVal: the runtime form of one node attribute, read by operators and structural nodes.
// Built once when a node is loaded and never changed; copies share the expression and predicate
// trees, which are immutable, so attribute maps may be read by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/memo_table.h"

namespace zyvo::rt::impl {

struct Expr;
struct Pred;

enum class AttrKind : uint8_t {
  INT = 0,
  FLOAT = 1,
  STRING = 2,
  BOOL = 3,
  INTS = 4,
  FLOATS = 5,
  STRINGS = 6,
  TENSOR_REF = 7,
  EXPR = 8,
  PRED = 9,
};

// Only the members named by `kind` are meaningful; all others stay zero, false or empty. An
// attribute without a usable value is INT 0, indistinguishable from an explicit integer 0.
struct AttrVal {
  AttrKind kind = AttrKind::INT;
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  bool b = false;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string> strings;
  std::string tensor_ref;  // name of a constant tensor of the executor (or of any graph value)
  std::shared_ptr<const Expr> expr;
  std::shared_ptr<const Pred> pred;
  // Set only on the entry kMemoAttribute, which every operator node adds to its map: what the
  // node's runs keep for each other (see MemoTable). Copies of the map share it.
  std::shared_ptr<MemoTable> memo;
};

// The entry of an operator node's attributes that holds its MemoTable. No operator reads an
// attribute of this name; one a file gives is replaced.
inline constexpr const char* kMemoAttribute = "(memo)";

using AttrMap = std::unordered_map<std::string, AttrVal>;

// The MemoTable of an operator node's attributes, or null when they come without one.
inline MemoTable* memo_of(const AttrMap& attrs) {
  const auto it = attrs.find(kMemoAttribute);
  return it == attrs.end() ? nullptr : it->second.memo.get();
}

}  // namespace zyvo::rt::impl
