/*
 * Judges the nesting recorded while an input's data was decoded, and words the refusals. enter,
 * first_element and closed fill one Level per depth; check_shape reads those levels, so it belongs
 * after the arrays have closed and their lengths are set. mixed and uneven only build the message
 * for a caller that got false from first_element or closed.
 */
#include "server/protocol/data_nesting.h"

#include <string>

namespace zyvo_server::impl {
namespace {

// Dimensions as "[2][4]"; past the 16th, "[...]".
template <typename Dim>
std::string boxed(std::span<const Dim> dims) {
  constexpr size_t kShown = 16;
  std::string text;
  for (size_t i = 0; i < dims.size() && i < kShown; ++i) {
    text += "[" + std::to_string(dims[i]) + "]";
  }
  if (dims.size() > kShown) text += "[...]";
  return dims.empty() ? "[]" : text;
}

zyvo::rt::Status ragged(std::string_view input, const std::string& what) {
  std::string message = "input '";
  message.append(input).append("' data is ragged: ").append(what);
  return zyvo::rt::Status(zyvo::rt::ErrorCode::INVALID_ARGUMENT, message);
}

}  // namespace

zyvo::rt::Status DataNesting::mixed(std::string_view input, size_t level) {
  return ragged(input, "arrays and values side by side at depth " + std::to_string(level + 1));
}

zyvo::rt::Status DataNesting::uneven(std::string_view input, size_t level, uint64_t first,
                                     uint64_t count) {
  return ragged(input, "arrays at depth " + std::to_string(level) + " hold " +
                           std::to_string(first) + " and " + std::to_string(count) + " elements");
}

zyvo::rt::Status DataNesting::check_shape(std::string_view input,
                                          std::span<const int64_t> dims) const {
  // The box's rank: the levels down to the first whose arrays hold no arrays.
  size_t rank = 0;
  while (rank < depth_ && level_at(rank).kind == Kind::kArrays) ++rank;
  // The level where the loop stopped still counts, as the innermost dimension: [[1,2],[3,4],[5,6]]
  // stops at level 1 and gives rank 2, a nest of [3][2]. A flat array has rank 1 and passes
  // without its length being compared with dims.
  rank = rank < depth_ ? rank + 1 : depth_;
  if (rank <= 1) return zyvo::rt::Status();
  // Comparing the ranks first keeps dims[i] in range below. A negative dimension other than -1
  // matches no length.
  bool same = rank == dims.size();
  for (size_t i = 0; same && i < rank; ++i) {
    same = dims[i] == -1 || (dims[i] >= 0 && static_cast<uint64_t>(dims[i]) == level_at(i).length);
  }
  if (same) return zyvo::rt::Status();
  std::vector<uint64_t> nest;
  for (size_t i = 0; i < rank; ++i) nest.push_back(level_at(i).length);
  std::string message = "input '";
  message.append(input).append("' data nests as ");
  message.append(boxed(std::span<const uint64_t>(nest))).append(", the shape says ");
  message.append(boxed(dims));
  return zyvo::rt::Status(zyvo::rt::ErrorCode::INVALID_ARGUMENT, message);
}

}  // namespace zyvo_server::impl
