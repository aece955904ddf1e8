// Validation of compressed-sparse-row arrays before anything indexes through them: the sparse
// factory checks caller data with it, the conversions check a sparse source before they write.
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zyvo::rt::impl {

// Throws std::invalid_argument ("zyvo: sparse tensor R x C: ...") unless `indices` holds one
// column per value, `indptr` holds rows + 1 non-decreasing entries starting at 0 or more and
// ending at n_values, and every column lies in [0, cols). rows and cols are not negative.
void check_csr_arrays(int rows, int cols, size_t n_values, const std::vector<int32_t>& indices,
                      const std::vector<int32_t>& indptr);

}  // namespace zyvo::rt::impl
