// OperatorRegistry: the process-wide map from "domain/name" to the function of an operator.
// Written only by the loader's register_builtin_operators (once per process, before any graph
// exists) and only read afterwards, by any number of threads, without a lock. It knows no family:
// each family enters its operators through its own register_<family> function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"
#include "runtime/graph/row_law.h"
#include "runtime/graph/run_work.h"
#include "runtime/ops/check_context.h"

namespace zyvo::rt::impl {

class ValueStore;

// An operator: reads its inputs from the store by name, writes its results into store.values
// under the output names, and returns OK or the error it detected.
using OpFn =
    std::function<Status(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs,
                         const std::unordered_map<std::string, AttrVal>& attrs)>;

// How output k of an operator node follows the run's rows, given its attributes and how what it
// reads follows them (see GraphNode::output_law); null when the operator leaves that output as
// it was.
using RowsRule = std::optional<RowLaw> (*)(const std::unordered_map<std::string, AttrVal>& attrs,
                                           const NodeReads& reads, size_t k);

// The refusal of an operator node that would fail every run that reaches it, for a reason its
// attributes and its numbers of inputs and outputs alone fix (OK when some run could pass). The
// loader calls it once per node, and a run that checks the same thing calls it too, so that each
// condition and its message live once.
using AttrCheck = Status (*)(const CheckContext& node);

// The bytes one row of a run takes in the operator's outputs whose widths its node's tables (the
// model's constants its attributes name) fix; see GraphNode::fixed_row_bytes.
using RowBytesRule =
    uint64_t (*)(const std::unordered_map<std::string, AttrVal>& attrs,
                 const std::unordered_map<std::string, std::shared_ptr<const Tensor>>& constants);
// The same for an operator whose output widths also follow the widths of what it reads (the
// polynomial's enumerated terms): `input_widths` holds, for each input name, the width the model
// declares for the graph input that name reads, -1 where it reads another value or none is
// declared. A declared width is what the model promises its requests, not a width a run is held
// to: a figure made from it is the node's declaration, never a bound the run relies on.
using WidthRowBytesRule =
    uint64_t (*)(const std::unordered_map<std::string, AttrVal>& attrs,
                 const std::unordered_map<std::string, std::shared_ptr<const Tensor>>& constants,
                 const std::vector<int64_t>& input_widths);
// What a run of an operator's node costs and brings, counted at load before a verification or
// warm-up case runs (GraphNode::run_work): `fixed_cols` are the columns its node's tables fix (its
// row cost in floats, over the widths it reads where its cost follows them).
using WorkRule = NodeWork (*)(const std::unordered_map<std::string, AttrVal>& attrs,
                              const WorkReads& reads, size_t n_outputs, uint64_t fixed_cols);
// What an operator makes once at load from its node's attributes and the model's constants, held
// in the node's MemoTable for every run (a run that finds nothing held computes it itself).
using LoadPrepare = Status (*)(const PrepareContext& node);

// What an operator registers, in one place beside its run.
struct OperatorEntry {
  OpFn run;
  // How its outputs follow the rows; null: not known, and every output that depends on it is
  // computed from the whole request.
  RowsRule rows = nullptr;
  // Its load-time check, which the loader calls for every node of the operator; null: nothing its
  // attributes alone make fail.
  AttrCheck check = nullptr;
  // What its fixed widths take per row (runtime/ops/row_bytes.h); null: its widths follow what
  // it reads, or a bare number, which the request's bytes pay for.
  RowBytesRule row_bytes = nullptr;
  // Its load-time preparation, which the loader calls once for every node of the operator; null:
  // nothing to prepare.
  LoadPrepare prepare = nullptr;
  // Its row cost over its inputs' declared widths, taken instead of row_bytes where set.
  WidthRowBytesRule row_bytes_over_widths = nullptr;
  // What its runs cost beyond reading each cell of their inputs once (run_work.h); null: a node
  // that reads each cell about once and writes outputs that follow its inputs (follow_inputs).
  WorkRule work = nullptr;
  // The tensor-reference attributes whose tables it reads through their stored cells in any
  // layout (never in dense form), so that the loader need not make a sparse one dense for it.
  std::vector<std::string> stored_tables = {};
};

class OperatorRegistry {
 public:
  // The one registry of the process, created empty on first use.
  static OperatorRegistry& instance();

  // Stores `entry` under domain + "/" + op, replacing an existing entry. Must not run while other
  // threads may call find().
  void reg(const std::string& domain, const std::string& op, OperatorEntry entry);

  // The entry stored under domain + "/" + op (exact, case-sensitive), or null. The pointer stays
  // valid while the entry is not replaced, which after registration is the process's life.
  const OperatorEntry* entry(const std::string& domain, const std::string& op) const;
  // The entry's function, or null.
  const OpFn* find(const std::string& domain, const std::string& op) const;

  // Every "domain/op" key, in ascending order.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, OperatorEntry> ops_;
};

}  // namespace zyvo::rt::impl
