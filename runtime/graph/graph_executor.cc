#include "runtime/graph/graph_executor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/core/exception_status.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/tensor_size.h"
#include "runtime/core/working_memory.h"
#include "runtime/graph/merged_requests.h"
#include "runtime/graph/output_join.h"
#include "runtime/graph/row_blocks.h"

namespace zyvo::rt::impl {
namespace {

bool is_float32_dense(const Tensor& t) {
  return t.dtype == DataType::FLOAT32 && t.layout != TensorLayout::SPARSE_CSR;
}

bool has_external_view(const Tensor& t) { return t.extras && t.extras->external != nullptr; }

size_t elements_of(const Tensor& t) {
  return static_cast<size_t>(std::max(t.rows, 0)) * static_cast<size_t>(std::max(t.cols, 0));
}

// The tensor that supplies every declared input, one column each, or null when the inputs
// come by name: the first declared name is absent and the map holds exactly one entry.
const TensorMap::value_type* single_tensor_form(const std::vector<std::string>& input_names,
                                                const TensorMap& inputs) {
  if (input_names.empty() || inputs.size() != 1 || inputs.count(input_names.front())) {
    return nullptr;
  }
  return &*inputs.begin();
}

// Refuses inputs a run over rows [0, end) cannot be fed from: missing names, too few rows, a
// single tensor with fewer columns than declared inputs, text with fewer strings than its shape.
// A model that declares no inputs is fed every input as sent, by its name.
void check_inputs(const std::vector<std::string>& input_names, const TensorMap& inputs, int end) {
  auto too_short = [end](const std::string& name, const Tensor& t) {
    return std::runtime_error("predict: input '" + name + "' has " + std::to_string(t.rows) +
                              " rows, needs " + std::to_string(end));
  };
  auto check_named = [&too_short, end](const std::string& name, const Tensor& t) {
    if (t.rows < end) throw too_short(name, t);
    if (t.dtype == DataType::STRING && t.str_data().size() < elements_of(t)) {
      throw std::runtime_error("predict: input '" + name + "' holds " +
                               std::to_string(t.str_data().size()) + " strings for " +
                               std::to_string(t.rows) + " x " + std::to_string(t.cols));
    }
  };
  if (input_names.empty()) {
    for (const auto& [name, t] : inputs) check_named(name, t);
    return;
  }
  if (const auto* single = single_tensor_form(input_names, inputs)) {
    const Tensor& t = single->second;
    if (t.rows < end) throw too_short(single->first, t);
    if (t.cols < static_cast<int64_t>(input_names.size())) {
      throw std::runtime_error("predict: input has " + std::to_string(t.cols) +
                               " features, model expects " + std::to_string(input_names.size()));
    }
    return;
  }
  for (const std::string& name : input_names) {
    auto it = inputs.find(name);
    if (it == inputs.end()) throw std::runtime_error("predict: missing input '" + name + "'");
    check_named(name, it->second);
  }
}

// A FLOAT32 n x 1 tensor (inline when n is 1) whose row r is src[(start + r) * stride + col].
Tensor column_of(const float* src, size_t stride, size_t col, int start, int n) {
  Tensor t = Tensor::uninitialized(DataType::FLOAT32, n, 1);
  float* dst = static_cast<float*>(t.mutable_data());
  for (int r = 0; r < n; ++r) dst[r] = src[(static_cast<size_t>(start) + r) * stride + col];
  return t;
}

// Rows [start, end) of a numeric input as FLOAT32 (dense, inline when a cut of one element). A
// dense FLOAT32 input is not copied: the result is a view of the caller's memory, which outlives
// the run; a whole one of one element is copied as it is, so it stays dense. A dense input of
// another type converts only those rows. Inline and sparse inputs are converted whole and then
// cut; a store shorter than its shape is refused (std::invalid_argument from to_float32).
Tensor float32_rows(const Tensor& source, int start, int end) {
  const int n = end - start;
  if (source.dtype != DataType::STRING && holds_dense_elements(source)) {
    if (source.dtype != DataType::FLOAT32) return view_rows(source, start, end).to_float32();
    if (n != 1 || source.cols != 1) return view_rows(source, start, end);
    const bool whole = start == 0 && source.rows == 1 && !has_external_view(source);
    return whole ? Tensor(source) : slice_rows(source, start, end);
  }
  Tensor converted;
  const Tensor* t = &source;
  // A dense source here is one whose store is shorter than its shape: to_float32 refuses it.
  if (!is_float32_dense(source) || source.layout == TensorLayout::DENSE) {
    converted = source.to_float32();
    t = &converted;
  }
  if (start == 0 && t->rows == n && !has_external_view(*t)) {
    return t == &converted ? std::move(converted) : Tensor(source);
  }
  return slice_rows(*t, start, end);
}

void load_single_tensor(const std::vector<std::string>& input_names, const Tensor& source,
                        int start, int n, ValueStore& store) {
  const Tensor rows = float32_rows(source, start, start + n);
  const float* src = static_cast<const float*>(rows.data());
  const size_t stride = static_cast<size_t>(rows.cols);
  for (size_t i = 0; i < input_names.size(); ++i) {
    store.values[input_names[i]] = column_of(src, stride, i, 0, n);
  }
}

void load_named_input(const std::string& name, const Tensor& source, int start, int end,
                      ValueStore& store) {
  const int n = end - start;
  if (source.dtype == DataType::STRING) {
    if (start == 0 && source.rows == n) {
      store.values[name] = source;
      return;
    }
    store.values[name] = slice_rows(source, start, end);
    return;
  }
  store.values[name] = float32_rows(source, start, end);
}

// An output as the caller receives it: a view (of the caller's own inputs, say) becomes a copy of
// what it shows, since the memory behind it may go before the result does.
Tensor owning(Tensor value) {
  if (!has_external_view(value)) return value;
  return slice_rows(value, 0, value.rows);
}

std::atomic<uint64_t> whole_run_fallback_count{0};

}  // namespace

GraphExecutor::~GraphExecutor() {
  pool.reset();
  functions.clear();
  constants.clear();
  for (auto& node : nodes) node.reset();
}

int GraphExecutor::named_row_count(const TensorMap& inputs) const {
  if (inputs.empty()) return 0;
  if (!input_names.empty()) {
    auto it = inputs.find(input_names.front());
    if (it != inputs.end()) return it->second.rows;
    if (inputs.size() == 1) return inputs.begin()->second.rows;
  }
  auto smallest = std::min_element(inputs.begin(), inputs.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return smallest->second.rows;
}

ThreadPool* GraphExecutor::pool_for(int rows) const {
  if (!pool) return nullptr;
  const int workers = pool->num_workers();
  if (workers < 2) return nullptr;
  if (static_cast<int64_t>(rows) < static_cast<int64_t>(workers) * min_rows_per_worker) {
    return nullptr;
  }
  return pool.get();
}

void GraphExecutor::settle_output_rows() {
  std::call_once(rows_settled_, [this] {
    RowLawScope scope(&constants, function_columns, &functions);
    if (input_names.empty()) scope.hide_constants();
    for (size_t i = 0; i < input_names.size(); ++i) {
      scope.set(input_names[i], RowLaw::per_row(static_cast<int>(law_width(i))));
    }
    follow_node_list(nodes, scope);
    for (const OutputSpec& spec : outputs) {
      const std::optional<RowLaw> law = scope.find(spec.name);
      rows_of_outputs_.insert_or_assign(spec.name, law ? law->rows : OutputRows::kUnknown);
    }
    uint64_t fixed = 0;
    for (const auto& node : nodes) fixed = saturating_add(fixed, node->fixed_row_bytes(constants));
    // A block holds at least one row: past the budget, every request is refused for what the
    // file alone fixes.
    if (fixed > kBlockBudget) {
      throw std::runtime_error("zyvo: one row of the values the model's nodes fix takes " +
                               std::to_string(fixed) + " bytes, more than the block budget of " +
                               std::to_string(kBlockBudget) + " bytes");
    }
    fixed_row_bytes_ = fixed;
    for (const auto& node : nodes) {
      wanted_block_rows_ = std::max(wanted_block_rows_, node->wanted_block_rows());
    }
    // What a row of every value the nodes make takes, where the model fixes each one's width
    // (8 bytes a cell at the most); not known when any width is known only while a block runs.
    made_row_bytes_ = 0;
    for (const auto& node : nodes) {
      for (const std::string& name : node->outputs) {
        const std::optional<RowLaw> law = scope.find(name);
        if (law && law->is_whole()) continue;
        if (!law || !law->is_per_row() || law->cols < 0) {
          made_row_bytes_.reset();
          break;
        }
        made_row_bytes_ =
            saturating_add(*made_row_bytes_, saturating_mul(static_cast<uint64_t>(law->cols), 8));
      }
      if (!made_row_bytes_) break;
    }
    for (const OutputSpec& spec : outputs) output_names_.push_back(spec.name);
    last_written_outputs_.assign(nodes.size(), {});
    for (const OutputSpec& spec : outputs) {
      for (size_t i = nodes.size(); i-- > 0;) {
        const auto& written = nodes[i]->outputs;
        if (std::find(written.begin(), written.end(), spec.name) == written.end()) continue;
        auto& listed = last_written_outputs_[i];
        if (std::find(listed.begin(), listed.end(), spec.name) == listed.end()) {
          listed.push_back(spec.name);
        }
        break;
      }
    }
  });
}

uint64_t GraphExecutor::fixed_row_bytes() const {
  output_laws();
  return fixed_row_bytes_;
}

int GraphExecutor::block_rows() const {
  const uint64_t fixed = fixed_row_bytes();  // settles wanted_block_rows_ too
  if (max_block_rows) return block_rows_for(fixed, block_target, *max_block_rows);
  const int own = block_rows_for(fixed, block_target, kMaxBlockRows);
  // A node's wish for longer blocks holds only where every value's width is known before the
  // blocks run, and the longer blocks still fit the target with all of them: a width known only
  // while a block runs (a token matrix) could take that block past it.
  if (wanted_block_rows_ <= own || !made_row_bytes_) return own;
  return std::max(
      own, block_rows_for(std::max(fixed, *made_row_bytes_), block_target, wanted_block_rows_));
}

uint64_t GraphExecutor::whole_run_budget(int rows) const {
  return saturating_add(
      block_budget, saturating_mul(static_cast<uint64_t>(std::max(rows, 0)), fixed_row_bytes()));
}

const std::unordered_map<std::string, OutputRows>& GraphExecutor::output_laws() const {
  // A graph built by hand settles on its first prediction; the loader settles before any run.
  const_cast<GraphExecutor*>(this)->settle_output_rows();
  return rows_of_outputs_;
}

OutputRows GraphExecutor::output_rows(const std::string& name) const {
  const auto& laws = output_laws();
  const auto it = laws.find(name);
  return it == laws.end() ? OutputRows::kUnknown : it->second;
}

int64_t GraphExecutor::law_width(size_t i) const {
  if (i >= input_widths.size()) return -1;
  const int64_t width = input_widths[i];
  return width > 0 && width <= std::numeric_limits<int>::max() ? width : -1;
}

bool GraphExecutor::widths_as_laws_take(const TensorMap& inputs) const {
  const bool single = single_tensor_form(input_names, inputs) != nullptr;
  for (size_t i = 0; i < input_names.size(); ++i) {
    const int64_t width = law_width(i);
    if (width < 0) continue;
    if (single) {
      if (width != 1) return false;  // the single tensor gives each input one column
      continue;
    }
    const auto it = inputs.find(input_names[i]);
    if (it != inputs.end() && it->second.cols != width) return false;
  }
  return true;
}

bool GraphExecutor::splits_exactly(const std::vector<std::string>& names) const {
  const auto& laws = output_laws();
  for (const OutputSpec& spec : outputs) {
    if (!names.empty() && std::find(names.begin(), names.end(), spec.name) == names.end()) {
      continue;
    }
    const OutputRows law = laws.at(spec.name);
    if (law == OutputRows::kUnknown) return false;
  }
  return true;
}

uint64_t GraphExecutor::whole_run_fallbacks() { return whole_run_fallback_count.load(); }

void GraphExecutor::note_whole_run_fallback() const {
  whole_run_fallback_count.fetch_add(1);
  if (fallback_warned_.exchange(true)) return;
  std::cerr << "[GraphExecutor] warning: an output did not join from row blocks as its row law "
               "says; predictions of this model that meet this run again over all rows\n";
}

namespace {

// The places of `places` for the values `names`.
std::vector<PlacedRows> places_of(const std::vector<std::pair<std::string, PlacedRows>>& places,
                                  const std::vector<std::string>& names) {
  std::vector<PlacedRows> found;
  for (const auto& [name, place] : places) {
    if (std::find(names.begin(), names.end(), name) != names.end()) found.push_back(place);
  }
  return found;
}

// After a node that was offered `offered` ran: a value it wrote that lies in the answer's rows
// but not in its own keeps a copy of what it holds instead, before anything can write those rows.
void keep_only_own_places(ValueStore& store, const std::vector<std::string>& written,
                          const std::vector<std::pair<std::string, PlacedRows>>& offered) {
  for (const std::string& name : written) {
    auto value = store.values.find(name);
    if (value == store.values.end() || value->second.store.kind != DenseOwnerKind::BORROWED) {
      continue;
    }
    const bool own = std::any_of(offered.begin(), offered.end(), [&](const auto& place) {
      return place.first == name && place.second.data == value->second.store.data;
    });
    if (!own) value->second = Tensor(value->second);
  }
}

}  // namespace

void GraphExecutor::run_nodes(ValueStore& store, int n,
                              const std::vector<std::pair<std::string, PlacedRows>>* places) const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GraphNode& node = *nodes[i];
    std::vector<PlacedRows> offered;
    if (places != nullptr && !places->empty() && i < last_written_outputs_.size() &&
        !last_written_outputs_[i].empty()) {
      offered = places_of(*places, last_written_outputs_[i]);
    }
    if (offered.empty()) {
      Status status = node.execute(store, n);
      if (!status.ok()) throw_status(status);
      continue;
    }
    Status status;
    {
      const OutputPlacementScope placed(&offered);
      status = node.execute(store, n);
    }
    if (!status.ok()) throw_status(status);
    keep_only_own_places(store, node.outputs, *places);
  }
}

void GraphExecutor::run_graph(const TensorMap& inputs, int start, int end, TensorMap& out,
                              const std::vector<std::string>& names, const RunRows& run_rows,
                              const std::vector<std::pair<std::string, PlacedRows>>* places) const {
  if (start < 0 || end < start) {
    throw std::invalid_argument("predict: invalid row range [" + std::to_string(start) + ", " +
                                std::to_string(end) + ")");
  }
  const int n = end - start;
  UserFunctionContext function_scope(functions);
  ValueStore store(&constants);
  store.request_rows = named_row_count(inputs);
  store.first_row = start;
  store.divisible = run_rows.divisible;
  store.block_budget = run_rows.block_budget;
  output_laws();  // settles output_names_
  store.answer_names = names.empty() ? &output_names_ : &names;

  check_inputs(input_names, inputs, end);
  if (const auto* single = single_tensor_form(input_names, inputs)) {
    load_single_tensor(input_names, single->second, start, n, store);
  } else if (input_names.empty()) {
    for (const auto& [name, tensor] : inputs) load_named_input(name, tensor, start, end, store);
  } else {
    for (const std::string& name : input_names) {
      load_named_input(name, inputs.at(name), start, end, store);
    }
  }

  run_nodes(store, n, places);

  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& name = outputs[i].name;
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    // The store dies with the run, so its own value moves out unless a later declared output
    // shares the name.
    auto own = store.values.find(name);
    const bool named_again =
        std::any_of(outputs.begin() + static_cast<ptrdiff_t>(i) + 1, outputs.end(),
                    [&name](const OutputSpec& o) { return o.name == name; });
    if (own != store.values.end() && !named_again) {
      out[name] = owning(std::move(own->second));
      store.values.erase(own);
      continue;
    }
    const Tensor* value = store.find(name);
    if (value == nullptr) throw std::runtime_error("predict: output '" + name + "' not produced");
    out[name] = owning(*value);
  }
}

TensorMap GraphExecutor::run_whole(const TensorMap& inputs, int rows,
                                   const std::vector<std::string>& names) const {
  const PredictionMemory* prediction = current_prediction_memory();
  const uint64_t budget = whole_run_budget(rows);
  const BlockMemory memory(block_allowance(budget, prediction ? prediction->brought() : 0),
                           BlockRows{0, rows, false, false});
  TensorMap result;
  run_graph(inputs, 0, rows, result, names, RunRows{false, budget});
  return result;
}

TensorMap GraphExecutor::predict_named(const TensorMap& inputs,
                                       const std::vector<std::string>& names) const {
  const int rows = named_row_count(inputs);
  if (rows < 1) return {};
  check_inputs(input_names, inputs, rows);
  // An output whose shape no join of row blocks can be sure to give keeps the run whole.
  if (!splits_exactly(names) || !widths_as_laws_take(inputs)) return run_whole(inputs, rows, names);

  const auto& laws = output_laws();
  OutputJoin join(rows, [&laws](const std::string& name) {
    const auto law = laws.find(name);
    return law == laws.end() ? OutputRows::kUnknown : law->second;
  });
  const bool charged = current_prediction_memory() != nullptr;
  BlockPlan plan{rows, block_rows(), pool_for(rows), {}};
  if (const MergedRequests* merged = merged_requests_of(rows)) plan.request_starts = merged->starts;
  run_row_blocks(plan, [&](int start, int end, bool defers) {
    const uint64_t brought = charged ? brought_bytes_of_rows(inputs, start, end) : 0;
    TensorMap piece;
    const BlockMemory memory(block_allowance(block_budget, brought),
                             BlockRows{start, end - start, true, defers});
    const auto places = join.places(start, end);
    run_graph(inputs, start, end, piece, names, RunRows{true, block_budget}, &places);
    join.deliver(start, end, std::move(piece));
  });
  std::optional<TensorMap> joined = join.finish();
  if (joined) return std::move(*joined);
  // With every node's law right this never happens; should a law be wrong, the answer is still
  // the one a run over all the rows gives, and the model is named once in the log.
  note_whole_run_fallback();
  return run_whole(inputs, rows, names);
}

TensorMap GraphExecutor::predict_named_serial(const TensorMap& inputs,
                                              const std::vector<std::string>& names) const {
  return predict_named(inputs, names);
}

void GraphExecutor::predict(const float* X, int rows, float* out) const {
  if (rows > 0) predict_flat(X, rows, out, pool_for(rows));
}

void GraphExecutor::predict_serial(const float* X, int rows, float* out) const {
  if (rows > 0) predict_flat(X, rows, out, nullptr);
}

void GraphExecutor::predict_flat(const float* X, int rows, float* out, ThreadPool* on) const {
  // Rows of the flat matrix come from each block's own rows only when every output follows them.
  const auto& laws = output_laws();
  // Each input is one column of the matrix.
  bool per_row = std::all_of(laws.begin(), laws.end(),
                             [](const auto& entry) { return entry.second == OutputRows::kPerRow; });
  for (size_t i = 0; i < input_names.size(); ++i) per_row = per_row && law_width(i) <= 1;
  if (!per_row) {
    const uint64_t budget = whole_run_budget(rows);
    const BlockMemory memory(block_allowance(budget, 0), BlockRows{0, rows, false, false});
    predict_chunk(X, out, 0, rows, rows, RunRows{false, budget});
    return;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(input_names.size()) * sizeof(float);
  run_row_blocks({rows, block_rows(), on, {}}, [&](int start, int end, bool defers) {
    const uint64_t brought = saturating_mul(row_bytes, static_cast<uint64_t>(end - start));
    const BlockMemory memory(block_allowance(block_budget, brought),
                             BlockRows{start, end - start, true, defers});
    predict_chunk(X, out, start, end, rows, RunRows{true, block_budget});
  });
}

void GraphExecutor::predict_chunk(const float* X, float* out, int start, int end, int request_rows,
                                  const RunRows& run_rows) const {
  if (start < 0 || end < start) {
    throw std::invalid_argument("graph: invalid row range [" + std::to_string(start) + ", " +
                                std::to_string(end) + ")");
  }
  const int n = end - start;
  UserFunctionContext function_scope(functions);
  ValueStore store(&constants);
  store.request_rows = request_rows;
  store.first_row = start;
  store.divisible = run_rows.divisible;
  store.block_budget = run_rows.block_budget;
  output_laws();  // settles output_names_
  store.answer_names = &output_names_;
  const size_t k = input_names.size();
  for (size_t i = 0; i < k; ++i) store.values[input_names[i]] = column_of(X, k, i, start, n);

  run_nodes(store, n);

  const int64_t width = total_width;
  int64_t offset = 0;
  for (const OutputSpec& spec : outputs) {
    const Tensor* value = store.find(spec.name);
    if (value == nullptr) {
      throw std::runtime_error("graph: output '" + spec.name + "' not produced");
    }
    Tensor converted;
    if (!is_float32_dense(*value)) {
      converted = value->to_float32();
      value = &converted;
    }
    if (value->rows < n) {
      throw std::runtime_error("graph: output '" + spec.name + "' has " +
                               std::to_string(value->rows) + " rows, needs " + std::to_string(n));
    }
    const int64_t cols = std::max(value->cols, 0);
    // Columns past the row's end are dropped rather than written into the next row.
    const int64_t fit = std::clamp<int64_t>(width - offset, 0, cols);
    if (fit > 0) {
      const float* src = static_cast<const float*>(value->data());
      for (int r = 0; r < n; ++r) {
        std::memcpy(out + (static_cast<int64_t>(start) + r) * width + offset, src + r * cols,
                    static_cast<size_t>(fit) * sizeof(float));
      }
    }
    offset += cols;
  }
}

}  // namespace zyvo::rt::impl
