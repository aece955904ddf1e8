// The nesting of one input's JSON "data" as the REST decoder meets it. Every array at one depth
// holds as many elements as the others there, and either arrays or values, never both; the data
// then nests as a box whose dimensions are those lengths, depth by depth, and that box is either
// flat (one array of values) or the shape as sent. One per input being decoded; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/core/status.h"

namespace zyvo_server::impl {

class DataNesting {
 public:
  // Before the elements of an array at `level` (0: the data array itself) are met.
  void enter(size_t level) {
    if (level >= kNear + far_.size()) far_.resize(level + 1 - kNear);
    depth_ = level + 1 > depth_ ? level + 1 : depth_;
  }

  // The first element of an array at `level`, an array (or a value); the array's other elements
  // must be of the same kind. False when that level's arrays held the other kind before.
  bool first_element(size_t level, bool is_array) {
    Level& at = level_at(level);
    const Kind kind = is_array ? Kind::kArrays : Kind::kValues;
    if (at.kind == Kind::kUnknown) at.kind = kind;
    return at.kind == kind;
  }

  // An array at `level` ends after `count` elements. False when another array there held a
  // different count; `previous` is then that count.
  bool closed(size_t level, uint64_t count, uint64_t& previous) {
    Level& at = level_at(level);
    if (at.length == kUnset) at.length = count;
    previous = at.length;
    return at.length == count;
  }

  // "input 'x' data is ragged: arrays and values side by side at depth 2": the elements of the
  // arrays at `level` (the data array's own elements are at depth 1).
  static zyvo::rt::Status mixed(std::string_view input, size_t level);
  // "input 'x' data is ragged: arrays at depth 1 hold 3 and 1 elements".
  static zyvo::rt::Status uneven(std::string_view input, size_t level, uint64_t first,
                                 uint64_t count);

  // OK when the data is flat or nests as `dims` (the shape as sent; a -1 takes any length), else
  // "input 'x' data nests as [4][2], the shape says [2][4]".
  zyvo::rt::Status check_shape(std::string_view input, std::span<const int64_t> dims) const;

 private:
  enum class Kind : uint8_t { kUnknown, kValues, kArrays };
  static constexpr uint64_t kUnset = ~uint64_t{0};
  struct Level {
    Kind kind = Kind::kUnknown;
    uint64_t length = kUnset;
  };
  // The levels that data of a few dimensions reaches are kept inline; deeper ones, rare, apart.
  static constexpr size_t kNear = 4;

  Level& level_at(size_t level) { return level < kNear ? near_[level] : far_[level - kNear]; }
  const Level& level_at(size_t level) const {
    return level < kNear ? near_[level] : far_[level - kNear];
  }

  std::array<Level, kNear> near_;
  std::vector<Level> far_;
  size_t depth_ = 0;  // levels entered
};

}  // namespace zyvo_server::impl
