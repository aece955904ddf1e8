/*
 * Builds one answer from the outputs of a prediction's row blocks. The first delivery settles each
 * output's path: a dense per-row one gets a full-size tensor that later blocks fill at their row
 * offset, and the others are kept as pieces. A first block that covers the whole request is passed
 * through as it is. Later deliveries can run at once because they add no names to either map,
 * their blocks must not overlap, and the piece lists are locked. finish takes no lock, so it must
 * follow the last delivery; it looks for missing rows, then sorts and stacks the pieces.
 */
#include "runtime/graph/output_join.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/core/exception_status.h"
#include "runtime/core/tensor_rows.h"
#include "runtime/core/working_memory.h"

namespace zyvo::rt::impl {
namespace {

bool is_sparse(const Tensor& t) {
  return t.layout == TensorLayout::SPARSE_CSR && t.extras && t.extras->csr;
}

// Compares bits rather than values: a NaN default matches the same NaN, while 0.0 and -0.0 count
// as different. Both tensors must have passed is_sparse, since extras and csr are dereferenced
// unchecked.
bool same_default(const Tensor& a, const Tensor& b) {
  return std::memcmp(&a.extras->csr->default_value, &b.extras->csr->default_value,
                     sizeof(double)) == 0;
}

// A dense numeric value of `rows` rows whose memory holds its shape: one that can be copied into a
// whole output row by row.
bool is_dense_rows(const Tensor& t, int rows) {
  if (t.dtype == DataType::STRING || t.dtype == DataType::BYTES || t.rows != rows || t.cols < 0) {
    return false;
  }
  if (t.layout == TensorLayout::SCALAR) return t.rows == 1 && t.cols == 1;
  // A value of zero columns has no elements, so it fits without a look at its memory.
  return t.cols == 0 || holds_dense_elements(t);
}

std::atomic<uint64_t> copied_rows{0};

// The most elements an answer's output holds: a value that only feeds other nodes is judged by
// its block's rows, an output by the request's.
constexpr int64_t kMaxAnswerElements = 2147483647;

void refuse_past_elements(const std::string& name, int64_t rows, int64_t cols) {
  // Dividing the limit avoids overflow in rows x cols, and the test of cols first keeps zero out
  // of the division. With 3 columns the quotient is 715827882: that many rows pass, one more is
  // refused.
  if (cols <= 0 || rows <= kMaxAnswerElements / cols) return;
  throw StatusError(ErrorCode::REQUEST_TOO_LARGE,
                    "zyvo: output '" + name + "' of the whole request: " + std::to_string(rows) +
                        " x " + std::to_string(cols) + " elements exceeds " +
                        std::to_string(kMaxAnswerElements) + " elements");
}

// One output's kept pieces (in row order) joined as its law says, or nothing when they do not fit
// the law. The pieces' charges pass to the joined value, charged to the outputs, and the pieces
// are emptied.
std::optional<Tensor> join_kept(OutputRows law, std::vector<Tensor*>& pieces,
                                const std::vector<int>& counts) {
  Tensor& first = *pieces.front();
  // A whole value does not depend on the block, so the piece of the earliest rows answers for all
  // and the others are not compared with it.
  if (law == OutputRows::kWhole) return std::move(first);
  if (law == OutputRows::kUnknown) return std::nullopt;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Tensor& piece = *pieces[i];
    if (piece.rows != counts[i] || piece.dtype != first.dtype) return std::nullopt;
  }
  // The pieces are emptied after the stack has read them. `first` refers to one of them, so
  // nothing may read it once joined_by has run.
  auto joined_by = [&pieces](Tensor (*stack)(const std::vector<const Tensor*>&)) {
    for (Tensor* piece : pieces) hand_over_charges(*piece);
    const OutputsScope charged;
    Tensor joined = stack({pieces.begin(), pieces.end()});
    for (Tensor* piece : pieces) *piece = Tensor();
    return joined;
  };
  // What is left here is text whose width can differ from block to block, hence no test of cols:
  // the stack pads it.
  if (law != OutputRows::kPerRow) {
    if (first.dtype != DataType::STRING) return std::nullopt;
    for (const Tensor* piece : pieces) {
      if (piece->layout != TensorLayout::DENSE) return std::nullopt;
    }
    return joined_by(stack_padded_rows);
  }
  for (const Tensor* piece : pieces) {
    if (piece->cols != first.cols || is_sparse(*piece) != is_sparse(first)) return std::nullopt;
    // Entries absent from a sparse row stand for the default, so pieces with different defaults
    // cannot share one matrix.
    if (is_sparse(first) && !same_default(*piece, first)) return std::nullopt;
  }
  return joined_by(is_sparse(first) ? stack_sparse_rows : stack_rows);
}

}  // namespace

OutputJoin::OutputJoin(int rows, std::function<OutputRows(const std::string&)> law_of)
    : rows_(rows), law_of_(std::move(law_of)) {}

void OutputJoin::deliver(int start, int end, TensorMap piece) {
  if (!first_done_) {
    deliver_first(start, end, std::move(piece));
    return;
  }
  // A first block that covered every row leaves nothing to add, so any further delivery is a
  // mismatch.
  bool fits = !whole_.has_value();
  for (auto& [name, tensor] : piece) {
    if (!fits) break;
    if (auto final = finals_.find(name); final != finals_.end()) {
      // No lock is needed: the map is fixed after the first delivery and each block writes its own
      // rows.
      fits = copy_into(*final->second, start, end, tensor);
      continue;
    }
    // Uses find rather than operator[], because inserting a new name would change the map while
    // other threads search it. The lock below then covers just the list.
    auto kept = kept_.find(name);
    if (kept == kept_.end()) {
      fits = false;
      continue;
    }
    std::lock_guard lock(mutex_);
    kept->second.push_back({start, end, std::move(tensor)});
  }
  // An output that is absent from `piece` goes unnoticed here; finish finds it by its short row
  // count or the gap in its pieces.
  if (fits) return;
  std::lock_guard lock(mutex_);
  mismatch_ = true;
}

void OutputJoin::deliver_first(int start, int end, TensorMap piece) {
  first_done_ = true;
  if (start == 0 && end == rows_) {
    whole_ = std::move(piece);
    return;
  }
  for (auto& [name, tensor] : piece) {
    if (law_of_(name) == OutputRows::kPerRow && is_dense_rows(tensor, end - start)) {
      refuse_past_elements(name, rows_, tensor.cols);
      auto final = std::make_unique<Final>();
      {
        const OutputsScope charged;
        // The memory starts with arbitrary contents, so finish must see every row counted in
        // `filled` before it gives the tensor out.
        final->tensor = Tensor::uninitialized(tensor.dtype, rows_, tensor.cols);
      }
      final->data = static_cast<unsigned char*>(final->tensor.mutable_data());
      final->row_bytes = static_cast<size_t>(tensor.cols) * Tensor::elem_size(tensor.dtype);
      if (!copy_into(*final, start, end, tensor)) mismatch_ = true;
      finals_.emplace(name, std::move(final));
      continue;
    }
    kept_[name].push_back({start, end, std::move(tensor)});
  }
}

bool OutputJoin::copy_into(Final& final, int start, int end, const Tensor& piece) {
  if (!is_dense_rows(piece, end - start) || piece.dtype != final.tensor.dtype ||
      piece.cols != final.tensor.cols) {
    return false;
  }
  const size_t bytes = static_cast<size_t>(end - start) * final.row_bytes;
  // For example, a block starting at row 64 of a FLOAT32 output with 3 columns has row_bytes 12
  // and writes from byte 768.
  unsigned char* rows = final.data + static_cast<size_t>(start) * final.row_bytes;
  // Equal addresses mean the block made its rows in place through places(); they still count as
  // filled, but not as copied.
  if (bytes != 0 && piece.data() != rows) {
    std::memcpy(rows, piece.data(), bytes);
    copied_rows.fetch_add(static_cast<uint64_t>(end - start), std::memory_order_relaxed);
  }
  final.filled.fetch_add(end - start, std::memory_order_relaxed);
  return true;
}

uint64_t OutputJoin::rows_copied() { return copied_rows.load(std::memory_order_relaxed); }

std::vector<std::pair<std::string, PlacedRows>> OutputJoin::places(int start, int end) const {
  std::vector<std::pair<std::string, PlacedRows>> places;
  // With no finals yet, or a first block that took every row, there is no place to offer and the
  // caller makes its own tensors.
  if (!first_done_ || whole_) return places;
  places.reserve(finals_.size());
  for (const auto& [name, final] : finals_) {
    PlacedRows place;
    place.dtype = final->tensor.dtype;
    place.rows = end - start;
    place.cols = final->tensor.cols;
    place.data = final->data + static_cast<size_t>(start) * final->row_bytes;
    places.emplace_back(name, place);
  }
  return places;
}

void OutputJoin::give_up() {
  whole_.reset();
  finals_.clear();
  kept_.clear();
}

std::optional<TensorMap> OutputJoin::finish() {
  if (mismatch_) {
    give_up();
    return std::nullopt;
  }
  if (whole_) return std::move(*whole_);
  TensorMap answer;
  for (auto& [name, final] : finals_) {
    // A sum of rows proves full coverage only because blocks do not overlap.
    if (final->filled.load(std::memory_order_relaxed) != rows_) {
      give_up();
      return std::nullopt;
    }
    answer.emplace(name, std::move(final->tensor));
  }
  finals_.clear();
  for (auto& [name, list] : kept_) {
    // Pieces arrive in the order the threads finish, so they are put back into row order first.
    std::sort(list.begin(), list.end(),
              [](const Kept& a, const Kept& b) { return a.start < b.start; });
    std::vector<Tensor*> pieces;
    std::vector<int> counts;
    int next = 0;
    for (Kept& kept : list) {
      // Stops at the first gap or overlap. Pieces [0, 64) and [128, 192) leave next at 64, which
      // differs from rows_, so nothing is joined and the answer is given up.
      if (kept.start != next) break;
      next = kept.end;
      pieces.push_back(&kept.piece);
      counts.push_back(kept.end - kept.start);
    }
    std::optional<Tensor> joined;
    try {
      if (next == rows_ && !pieces.empty()) joined = join_kept(law_of_(name), pieces, counts);
    } catch (const std::length_error& e) {
      // Each block's own value fits, but the request's answer would not: its size is at fault.
      // The message first: `name` lives in what is let go.
      const std::string refusal = "zyvo: output '" + name + "' of the whole request: " + e.what();
      answer.clear();
      give_up();
      throw StatusError(ErrorCode::REQUEST_TOO_LARGE, refusal);
    }
    if (!joined) {
      answer.clear();
      give_up();
      return std::nullopt;
    }
    answer[name] = std::move(*joined);
  }
  kept_.clear();
  return answer;
}

}  // namespace zyvo::rt::impl
