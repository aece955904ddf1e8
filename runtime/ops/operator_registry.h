// OperatorRegistry: the process-wide map from "domain/name" to the function of an operator.
// Written only by the loader's register_builtin_operators (once per process, before any graph
// exists) and only read afterwards, by any number of threads, without a lock. It knows no family:
// each family enters its operators through its own register_<family> function.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/status.h"
#include "runtime/expr/attr_value.h"

namespace zyvo::rt::impl {

class ValueStore;

// An operator: reads its inputs from the store by name, writes its results into store.values
// under the output names, and returns OK or the error it detected.
using OpFn =
    std::function<Status(ValueStore& store, int n_rows, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs,
                         const std::unordered_map<std::string, AttrVal>& attrs)>;

// How an operator's outputs follow the run's rows, given its attributes and how what it reads
// follows them (see GraphNode::output_rows).
using RowsRule = OutputRows (*)(const std::unordered_map<std::string, AttrVal>& attrs,
                                OutputRows read);

class OperatorRegistry {
 public:
  // The one registry of the process, created empty on first use.
  static OperatorRegistry& instance();

  // Stores `fn` under domain + "/" + op, replacing the function of an existing entry. Must not run
  // while other threads may call find().
  void reg(const std::string& domain, const std::string& op, OpFn fn);

  // The function stored under domain + "/" + op (exact, case-sensitive), or null. The pointer
  // stays valid while the entry is not replaced, which after registration is the process's life.
  const OpFn* find(const std::string& domain, const std::string& op) const;

  // Every "domain/op" key, in ascending order.
  std::vector<std::string> names() const;

  // Gives domain/op a rule for how its outputs follow the rows; without one, an operator over
  // values with one row per row gives one row per row, and nothing is known otherwise. Written
  // and read as reg and find are.
  void set_rows_rule(const std::string& domain, const std::string& op, RowsRule rule);
  // The rule of domain/op, or null.
  RowsRule rows_rule(const std::string& domain, const std::string& op) const;

 private:
  std::unordered_map<std::string, OpFn> ops_;
  std::unordered_map<std::string, RowsRule> rows_rules_;
};

}  // namespace zyvo::rt::impl
