// Walks over the compact records of a tree ensemble (CompactForest, flat_tree.h): the rows of a
// block through one tree, and one row through many trees, several walks side by side so that
// the fetches of one hide the latency of the others'. Called by the blocked walks and the one-row
// loop; they read the records and the rows only: safe on any number of threads at once.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/models/tree/flat_tree.h"

namespace zyvo::rt::impl {

// How a walk compares: LESS_THAN or LESS_OR_EQUAL for every record it meets, or each record by
// its own kCompactLessOrEqual bit (the one-row walk, whose trees may differ).
enum class CompactCompare : uint8_t { LT, LE, PER_RECORD };

namespace compact_detail {

// Whether a row whose value is x takes branch record `node`'s first child. With Missing, a NaN
// x takes the first child where the record says so; without, the rows hold no NaN.
template <FloatOrDouble T, CompactCompare Mode, bool Missing>
inline bool goes_first(T x, const CompactNode<T>& node, int32_t feature) {
  const T t = node.threshold;
  bool first;
  if constexpr (Mode == CompactCompare::LE) {
    first = x <= t;
  } else if constexpr (Mode == CompactCompare::LT) {
    first = x < t;
  } else {
    first = (x < t) | ((x == t) & ((feature & kCompactLessOrEqual) != 0));
  }
  if constexpr (Missing) first = first | ((x != x) & ((feature & kCompactMissingFirst) != 0));
  return first;
}

}  // namespace compact_detail

// Walks `count` items, item i from record start(i).first on the row start(i).second, to their
// leaves, and calls on_leaf(i, leaf record) once for each, in the order the walks end (not the
// items' order); an item whose start record is negative is skipped. Lanes walks run side by side; a
// lane whose walk ends takes the next item, and once none is left waits on the forest's parking
// records. The records reached must compare as Mode says; with NaN in any row, Missing must be set
// and every tree walked must route missing values. Each row must hold every feature its branches
// read.
template <FloatOrDouble T, CompactCompare Mode, bool Missing, int Lanes, typename Start,
          typename OnLeaf>
void walk_compact(const CompactForest<T>& forest, int count, const Start& start,
                  const OnLeaf& on_leaf) {
  static constexpr T kParkedRow[1] = {T(0)};
  const CompactNode<T>* nodes = forest.nodes.data();
  int32_t at[Lanes];
  int32_t feature[Lanes];
  const T* row[Lanes];
  int item[Lanes];
  int next = 0;
  // Gives lane j the next item whose root is a branch (an item whose root is a leaf ends at
  // once), or parks it; returns whether the lane walks.
  auto take = [&](int j) {
    while (next < count) {
      const auto [root, values] = start(next);
      if (root < 0) {
        ++next;
        continue;
      }
      const int32_t f = nodes[root].feature;
      if (f < 0) {
        on_leaf(next++, root);
        continue;
      }
      at[j] = root;
      feature[j] = f;
      row[j] = values;
      item[j] = next++;
      return true;
    }
    at[j] = forest.parking;
    feature[j] = nodes[forest.parking].feature;
    row[j] = kParkedRow;
    item[j] = -1;
    return false;
  };
  int walking = 0;
  for (int j = 0; j < Lanes; ++j) walking += take(j) ? 1 : 0;
  while (walking > 0) {
#pragma GCC unroll 16
    for (int j = 0; j < Lanes; ++j) {
      const CompactNode<T>& node = nodes[at[j]];
      const int32_t f = feature[j];
      const T x = row[j][f & kCompactFeatureMask];
      const int32_t to =
          node.child + (compact_detail::goes_first<T, Mode, Missing>(x, node, f) ? 0 : 1);
      const int32_t to_feature = nodes[to].feature;
      at[j] = to;
      feature[j] = to_feature;
      if (to_feature < 0) [[unlikely]] {
        on_leaf(item[j], to);
        if (!take(j)) --walking;
      }
    }
  }
}

// The row-by-row reference of the walks above: the leaf record that `row` reaches from `root`.
template <FloatOrDouble T, CompactCompare Mode, bool Missing>
int32_t compact_leaf(const CompactForest<T>& forest, int32_t root, const T* row) {
  const CompactNode<T>* nodes = forest.nodes.data();
  int32_t at = root;
  while (nodes[at].feature >= 0) {
    const CompactNode<T>& node = nodes[at];
    const T x = row[node.feature & kCompactFeatureMask];
    at = node.child + (compact_detail::goes_first<T, Mode, Missing>(x, node, node.feature) ? 0 : 1);
  }
  return at;
}

// The rows r in [0, n) of X through the laid-out tree whose root record is `root`, Lanes rows
// side by side in lockstep: leaves[r] receives the leaf record row r reaches. Every lane steps
// in every pass, a lane on its leaf without moving (its read clamped to feature 0), until a pass
// finds every lane on a leaf: no branch on the data but that one.
template <FloatOrDouble T, CompactCompare Mode, bool Missing, int Lanes>
void compact_rows_lockstep(const CompactForest<T>& forest, int32_t root, const T* X, int64_t stride,
                           int n, int32_t* leaves) {
  const CompactNode<T>* nodes = forest.nodes.data();
  int r = 0;
  for (; r + Lanes <= n; r += Lanes) {
    int32_t at[Lanes];
    for (int j = 0; j < Lanes; ++j) at[j] = root;
    const T* rows = X + r * stride;
    for (;;) {
      int32_t all = -1;
#pragma GCC unroll 16
      for (int j = 0; j < Lanes; ++j) {
        const CompactNode<T>& node = nodes[at[j]];
        const int32_t f = node.feature;
        const int32_t leaf = f >> 31;
        const T x = rows[j * stride + (f & kCompactFeatureMask & ~leaf)];
        const int32_t to =
            node.child + (compact_detail::goes_first<T, Mode, Missing>(x, node, f) ? 0 : 1);
        at[j] = to ^ ((to ^ at[j]) & leaf);
        all &= f;
      }
      if (all < 0) break;
    }
    for (int j = 0; j < Lanes; ++j) leaves[r + j] = at[j];
  }
  for (; r < n; ++r) leaves[r] = compact_leaf<T, Mode, Missing>(forest, root, X + r * stride);
}

}  // namespace zyvo::rt::impl
