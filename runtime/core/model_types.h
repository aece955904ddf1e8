// The small value types that cross the runtime's public surface: load options and the declared
// input and output specifications of a loaded model. Plain values, filled at load, read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/data_type.h"

namespace zyvo::rt {

struct LoadOptions {
  int n_threads = 0;             // 0: the hardware concurrency; a pool exists only above 1
  int min_rows_per_worker = 64;  // split only when rows >= workers * this (applied as >= 1)
  bool run_verification = true;
  bool run_warmup = true;
};

struct InputSpec {
  std::string name;
  DataType dtype = DataType::UNSPECIFIED;  // the file's value when in 1..17, else 0
  std::vector<int64_t> shape;              // exactly as the file stores it
};

// How an output's shape follows the rows of a prediction: what joining the results of row chunks
// and cutting a merged prediction per request rely on, so that every answer keeps the shape a run
// over its own rows gives it.
enum class OutputRows : uint8_t {
  kPerRow,      // one row per input row, as many columns whatever the rows
  kTokenRows,   // one row per input row, as wide as its longest row, the others padded with empty
                // strings; no cell of a row's own holds the empty string
  kPaddedRows,  // as kTokenRows, but an empty string may be a row's own value, not padding
  kWhole,       // the same tensor whatever the rows (a constant of the model)
  kUnknown,     // known only from a run over all the rows
};

struct OutputSpec {
  std::string name;
  DataType dtype = DataType::UNSPECIFIED;
  std::vector<int64_t> shape;
  uint8_t role = 0;  // the file's OutputRole when in 1..12, else 0
};

}  // namespace zyvo::rt
