// GraphNode: the interface of one node of a model's graph. The executor and composite nodes own
// nodes and call execute() once per run; one node object serves every run of its model, on many
// threads at once, so execute() is const and keeps any scratch space per call or per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/graph/row_law.h"
#include "runtime/graph/run_work.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

class ValueStore;
class ThreadPool;

class GraphNode {
 public:
  // Filled by whoever builds the node, after the object is made; empty by default.
  std::vector<std::string> inputs;   // names read, in the order the computation takes them
  std::vector<std::string> outputs;  // names written, in order
  std::string name;                  // the node's own name from the model file

  GraphNode() = default;
  GraphNode(const GraphNode&) = delete;
  GraphNode& operator=(const GraphNode&) = delete;
  virtual ~GraphNode() = default;

  // Runs the node over the `n` rows of the current run: reads its inputs from `store` by name
  // (own values, enclosing scopes, constants) and writes each result into `store.values` under
  // its output name, replacing a value of that name in the same store. Returns a failed status
  // (or throws) to abort the run; must not modify the node.
  virtual Status execute(ValueStore& store, int n) const = 0;

  // How output k follows the run's rows, given how what the node reads follows them (see
  // row_law.h); null when the node leaves that value as it was. The base version: not known, so
  // an output that depends on the node is computed from the whole request. A node kind declares
  // its law where it holds.
  virtual std::optional<RowLaw> output_law(size_t k, const NodeReads& reads) const {
    return RowLaw::unknown();
  }

  // Records in `scope` how each value the node writes follows the rows. The base version writes
  // output_law(k) under each output name (RowLawScope::write). Load time only (it lists the
  // attribute columns through rewrite_attribute_columns).
  virtual void follow_rows(RowLawScope& scope);

  // The bytes one row of a run takes in the values the node writes whose widths its file fixes
  // (a category table, a vocabulary, the centres, the classes), with the node's scratch per row;
  // a width that follows the request's own width counts nothing, since the request's bytes pay
  // for it. Read once at load (`constants`: the model's) into the model's share of each
  // prediction's working memory. The base version: nothing fixed.
  virtual uint64_t fixed_row_bytes(const ConstantMap& constants) const { return 0; }

  // What a run of the node costs and brings, counted at load before a verification or warm-up
  // case runs (run_work.h): its steps beyond reading each of its parameters once a row, for what
  // it reads, and what each output brings to the nodes after it. The base version: a node that
  // reads each cell of its inputs about once and writes outputs that follow them, as wide as they
  // are together and the widths it fixes (fixed_row_bytes). A node whose rows do more says so.
  virtual NodeWork run_work(const WorkReads& reads) const;

  // The rows a block should hold for the node to run well, where that is more than the executor's
  // own cap (kMaxBlockRows): a walk whose tables pass the caches fetches them anew for every
  // block, so longer blocks spread that fetch over more rows. Read once at load; within the block
  // target all the same. The base version: 0, the executor's cap serves.
  virtual int wanted_block_rows() const { return 0; }

  // Called once by the loader on each top-level node after the model's pool is made. The pool
  // outlives the node's runs and is not owned by the node. The base version ignores it.
  virtual void set_thread_pool(ThreadPool* pool) {}

  // Passes every graph-value name the node reads through its attributes (expression and
  // predicate columns; not its input names) through `rename`, keeping what it returns. Called
  // only while a model loads, before any run: when nodes move out of a composite, and with a
  // rename that keeps every name to list what a node reads. The base version has none.
  virtual void rewrite_attribute_columns(
      const std::function<std::string(const std::string&)>& rename) {}

  // The graph values the node reads by name through its attributes' tensor references (tables
  // and parameters it looks up at run time). The base version has none.
  virtual std::vector<std::string> attribute_references() const { return {}; }
};

// What a model body that writes `columns` scores per row takes per row at the least: the scores
// as floats. Its scratch is per thread, in blocks of rows it bounds itself.
inline uint64_t scored_row_bytes(int columns) {
  return columns > 0 ? static_cast<uint64_t>(columns) * sizeof(float) : 0;
}

}  // namespace zyvo::rt::impl
