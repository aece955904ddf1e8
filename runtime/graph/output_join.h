// The answer of a prediction run in row blocks: each block's outputs joined as the output follows
// the rows. Dense numeric outputs of one row per row are made whole once, when the first block's
// arrive, and every later block copies its rows into them where they belong; the others (text,
// sparse, token matrices, whole values) are kept per block and joined at the end, a token matrix
// padded to the request's widest row. The answer's memory is charged to the prediction's outputs
// (OutputsScope). Thread-safe as run_row_blocks calls it: the first delivery before any other,
// then any number at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/model_types.h"
#include "runtime/core/output_placement.h"
#include "runtime/core/tensor.h"

namespace zyvo::rt::impl {

class OutputJoin {
 public:
  // `rows`: the request's; `law_of(name)`: how output `name` follows the rows.
  OutputJoin(int rows, std::function<OutputRows(const std::string&)> law_of);
  OutputJoin(const OutputJoin&) = delete;
  OutputJoin& operator=(const OutputJoin&) = delete;

  // Takes the outputs `piece` of the block of rows [start, end). A piece made in its place in
  // the answer (places) is not copied again.
  void deliver(int start, int end, TensorMap piece);
  // Where the block of rows [start, end) may make each output in place: the rows of the answer
  // it fills, for every dense output made whole (after the first delivery; none before it).
  std::vector<std::pair<std::string, PlacedRows>> places(int start, int end) const;
  // The joined answer once every row has been delivered; nullopt, with everything held let go,
  // when a block's outputs did not fit their laws (then only a run over all the rows answers).
  // Throws StatusError REQUEST_TOO_LARGE when a joined output would hold more than 2^31 - 1
  // elements (a token matrix padded to the request's widest row).
  std::optional<TensorMap> finish();

  // How many rows of dense outputs, in this process, were copied into their answer rather than
  // made there.
  static uint64_t rows_copied();

 private:
  struct Final {
    Tensor tensor;
    unsigned char* data = nullptr;
    size_t row_bytes = 0;
    std::atomic<int64_t> filled{0};  // rows copied in
  };
  struct Kept {
    int start;
    int end;
    Tensor piece;
  };

  void deliver_first(int start, int end, TensorMap piece);
  // Copies a block's rows of a dense output into its final; false when the piece does not fit it.
  static bool copy_into(Final& final, int start, int end, const Tensor& piece);
  void give_up();

  const int rows_;
  const std::function<OutputRows(const std::string&)> law_of_;
  bool first_done_ = false;
  std::optional<TensorMap> whole_;  // the first block covered every row
  std::unordered_map<std::string, std::unique_ptr<Final>> finals_;
  std::mutex mutex_;  // guards kept_'s lists and mismatch_ after the first delivery
  std::unordered_map<std::string, std::vector<Kept>> kept_;
  bool mismatch_ = false;
};

}  // namespace zyvo::rt::impl
