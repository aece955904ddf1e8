// The composite node: a nested sub-graph run as one node, in a value scope of its own. Built by
// the loader's composite conversion; immutable afterwards, and execute() keeps everything it
// builds local to the call, so one node runs on many threads at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/graph/graph_node.h"

namespace zyvo::rt::impl {

using NameAliases = std::vector<std::pair<std::string, std::string>>;

// Invariant: no entry of `nodes` is null.
class CompositeNode : public GraphNode {
 public:
  NameAliases input_aliases;  // (outer from, inner to), file order; repeats kept
  std::vector<std::unique_ptr<GraphNode>> nodes;  // children, in execution order; owned
  NameAliases output_aliases;  // (inner from, outer to), file order; repeats kept

  // Copies each input name x of the composite from `store` into a fresh child scope (which sees
  // only those copies and the constants) under its input alias, or as x; runs the children
  // there; then copies each output name y back into `store` from its aliased inner name, or y.
  // For a name that several aliases mention, the later alias wins. A child's failed status stops
  // the rest and is returned with nothing written; a missing input or inner output throws the
  // value store's error naming the name looked up.
  Status execute(ValueStore& store, int n) const override;
  // Follows the children in a scope of their own, as execute runs them: the inputs under their
  // aliases and the constants; each output then has its inner value's law.
  void follow_rows(RowLawScope& scope) override;
  // The children's runs in a scope of their own, as execute runs them, with the copies in and
  // out; each output brings what its inner value does.
  NodeWork run_work(const WorkReads& reads) const override;
  // The children's, added up: their values live in the one child scope until it ends.
  uint64_t fixed_row_bytes(const ConstantMap& constants) const override;
};

}  // namespace zyvo::rt::impl
