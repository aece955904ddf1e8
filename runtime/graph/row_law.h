// Row laws: how each value of a graph follows the rows of a run, worked out once at load from
// what every node declares. A value counts as one row per row only where every node on its path
// says so for what it reads; anything a node does not declare is not known, and an output that is
// not known is computed from the whole request (no block join, no merged batch).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/graph/user_function.h"
#include "runtime/graph/value_store.h"

namespace zyvo::rt::impl {

class GraphNode;
class RowLawScope;

struct RowLaw {
  OutputRows rows = OutputRows::kUnknown;
  // A value of one row per row whose width the model fixes (a body's class count, an operator's
  // attribute): that width; -1 when the width is not known before a run.
  int cols = -1;
  // A whole value whose shape the model fixes (a constant, or a copy of one): its rows and
  // columns, and whether it is one inline cell; -1 and false when the shape is not known.
  int whole_rows = -1;
  int whole_cols = -1;
  bool inline_cell = false;
  // In a node's answer only: the node may also succeed without writing the value, which then
  // keeps what it held.
  bool maybe_unwritten = false;

  static RowLaw per_row() { return RowLaw{OutputRows::kPerRow}; }
  // One row per row of `width` columns (-1 or less: of a width not known).
  static RowLaw per_row(int width) { return RowLaw{OutputRows::kPerRow, width < 0 ? -1 : width}; }
  static RowLaw token_rows() { return RowLaw{OutputRows::kTokenRows}; }
  static RowLaw padded_rows() { return RowLaw{OutputRows::kPaddedRows}; }
  static RowLaw unknown() { return RowLaw{}; }
  static RowLaw whole() { return RowLaw{OutputRows::kWhole}; }
  // The law of a constant tensor: whole, with its shape.
  static RowLaw of_constant(const Tensor& t);

  bool is_per_row() const { return rows == OutputRows::kPerRow; }
  bool is_whole() const { return rows == OutputRows::kWhole; }
  // One row per row of the run, whatever its width (a plain value or a token matrix).
  bool is_row_aligned() const {
    return rows == OutputRows::kPerRow || rows == OutputRows::kTokenRows ||
           rows == OutputRows::kPaddedRows;
  }
  // A whole value of one inline cell: what cellwise readers (reductions, votes, expressions)
  // give to every row alike.
  bool is_one_cell() const { return is_whole() && inline_cell; }

  friend bool operator==(const RowLaw&, const RowLaw&) = default;
};

// `law`, marked as a value the node may leave unwritten.
inline RowLaw maybe_unwritten(RowLaw law) {
  law.maybe_unwritten = true;
  return law;
}

// What one node reads, as the row analysis sees it. A read that no scope and no constant holds
// is null: the node then fails every run that reaches it, or (a parameter position) falls back to
// its attribute.
struct NodeReads {
  std::vector<std::optional<RowLaw>> inputs;   // one per input name, in order
  std::vector<std::optional<RowLaw>> columns;  // the values its attributes' expressions name
  // The values the model's user-function bodies name besides their parameters: an expression
  // that calls a function reads them from the caller's scope.
  std::vector<std::optional<RowLaw>> function_columns;
  // The values its attributes' tensor references name (tables, parameters).
  std::vector<std::optional<RowLaw>> references;
  size_t outputs = 0;  // the node's number of output names
  // The scope the node runs in, for a rule that looks names up itself (an expression's, which
  // follows each name to where its evaluation reads it); null in reads made by hand.
  const RowLawScope* scope = nullptr;

  // Whether every input follows the rows one row per row (true without inputs).
  bool inputs_per_row() const;
  // Whether every input and every column (and, with `functions`, every function column) either
  // follows the rows one row per row or is one inline cell.
  bool cells_per_row(bool functions) const;
  // Whether every value an attribute's tensor reference names is whole (or held nowhere): a
  // table or parameter looked up by name from the request, or from a value computed from it,
  // would make each row depend on the request's other rows.
  bool references_whole() const;
};

// What a model body writes under one of its output names: every run that succeeds writes it, of
// `cols` columns where the file fixes them (-1 otherwise).
struct BodyOutput {
  int cols = -1;
};

// The law of a model body's output k: each row scored from that row of its inputs, which must
// all be one row per row, and of the columns its predicates name (and then the user functions'
// columns), which may also be one inline cell. Outputs after the first get a column of the
// scores each, where there is one.
RowLaw model_body_law(const NodeReads& reads, size_t k);
// The same for a body that says what it writes under output k: `written` null when no run
// writes it (the name keeps what it held), else written by every run that succeeds.
std::optional<RowLaw> model_body_law(const NodeReads& reads, std::optional<BodyOutput> written);

// Input k's law, or not known when it is held nowhere or there is no input k.
RowLaw read_law(const NodeReads& reads, size_t k);
// Whether parameter input k is absent (the parameter then comes from its attribute) or a whole
// value: a parameter taken from the request makes every row depend on the request.
bool parameter_is_whole(const NodeReads& reads, size_t k);

// The laws of one value scope while the analysis walks a node list: its own values, then the
// constants. A composite's inner graph gets a scope of its own, as its run does.
class RowLawScope {
 public:
  // `functions` (null: none) are the model's user functions, which expressions may call.
  RowLawScope(const ConstantMap* constants, std::vector<std::string> function_columns,
              const UserFunctionMap* functions = nullptr)
      : constants_(constants),
        function_columns_(std::move(function_columns)),
        functions_(functions) {}

  // The law of `name` as a run's lookup would find it; null when nothing holds it.
  std::optional<RowLaw> find(const std::string& name) const;
  // The value `name` is written with `law`.
  void set(const std::string& name, const RowLaw& law) { laws_.insert_or_assign(name, law); }
  // For a model that declares no inputs: a request may feed a value of any name, a constant's
  // among them (a verification case's tensor), so no constant's law is known.
  void hide_constants() { constants_hidden_ = true; }
  // What a node's answer says of `name`: null leaves it as it was; a law the node may leave
  // unwritten holds where nothing held the name or it held a value of the same law (one row per
  // row of a width only one of them may fix: of a width not known), and is not known otherwise;
  // any other law is written.
  void write(const std::string& name, std::optional<RowLaw> law);

  const ConstantMap* constants() const { return constants_; }
  const std::vector<std::string>& function_columns() const { return function_columns_; }
  const UserFunctionMap* functions() const { return functions_; }

 private:
  const ConstantMap* constants_;
  bool constants_hidden_ = false;
  std::vector<std::string> function_columns_;
  const UserFunctionMap* functions_;
  std::unordered_map<std::string, RowLaw> laws_;
};

// The reads of `node` in `scope`: its inputs, the columns its attributes name (listed through
// rewrite_attribute_columns with a rename that keeps every name, so load time only) and the
// scope's function columns.
NodeReads reads_of(GraphNode& node, const RowLawScope& scope);

// Every node of `nodes`, in order, records the laws of what it writes into `scope`.
void follow_node_list(const std::vector<std::unique_ptr<GraphNode>>& nodes, RowLawScope& scope);

}  // namespace zyvo::rt::impl
