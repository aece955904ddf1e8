#include "runtime/models/tree/compact_forest.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zyvo::rt::impl {
namespace {

// The forest's distinct leaf vectors, each held once, found by a hash of their bytes (the table's
// own values confirm a match, so only the offsets are kept beside it).
template <FloatOrDouble T>
class LeafVectors {
 public:
  explicit LeafVectors(std::vector<T>& values) : values_(values) {}

  // The offset of the `width` values at `vector` in the forest's table, added when new; -1 when
  // the table would pass INT32_MAX values.
  int64_t offset_of(const T* vector, int width) {
    const size_t bytes = sizeof(T) * static_cast<size_t>(width);
    const uint64_t key = hash_bytes(vector, bytes);
    const auto [first, last] = offsets_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (std::memcmp(values_.data() + it->second, vector, bytes) == 0) return it->second;
    }
    const int64_t offset = static_cast<int64_t>(values_.size());
    if (offset + width > std::numeric_limits<int32_t>::max()) return -1;
    values_.insert(values_.end(), vector, vector + width);
    offsets_.emplace(key, offset);
    return offset;
  }

 private:
  // FNV-1a over the bytes.
  static uint64_t hash_bytes(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
  }

  std::vector<T>& values_;
  std::unordered_multimap<uint64_t, int64_t> offsets_;
};

// Appends tree's records to `nodes` depth first: a branch's children get the next two records,
// then the first child's subtree is laid out before the second's. Returns false, leaving `nodes`
// as it found it, when a node is reached twice or a feature does not fit the records.
template <FloatOrDouble T>
bool lay_out_tree(const FlatTree<T>& tree, std::vector<CompactNode<T>>& nodes,
                  LeafVectors<T>& vectors, CompactTree& out) {
  const size_t start = nodes.size();
  const int32_t mode = tree.le_only && !tree.lt_only ? kCompactLessOrEqual : 0;
  std::vector<uint8_t> seen(static_cast<size_t>(tree.num_nodes), 0);
  // (node of the tree, its record)
  std::vector<std::pair<int32_t, int64_t>> pending = {{0, static_cast<int64_t>(start)}};
  nodes.emplace_back();
  bool routes_missing = true;
  auto undo = [&] {
    nodes.resize(start);
    return false;
  };
  while (!pending.empty()) {
    const auto [node, record] = pending.back();
    pending.pop_back();
    if (seen[node] != 0) return undo();
    seen[node] = 1;
    CompactNode<T> laid{};
    const int32_t feature = tree.split_feature[node];
    if (feature < 0) {
      laid.feature = -1;
      if (tree.leaf_width == 1) {
        laid.threshold = tree.leaf_value[node];
        laid.child = node;
      } else {
        const int64_t offset = vectors.offset_of(
            tree.leaf_vector.data() + tree.leaf_vector_index[node], tree.leaf_width);
        if (offset < 0) return undo();
        laid.child = static_cast<int32_t>(offset);
      }
      nodes[static_cast<size_t>(record)] = laid;
      continue;
    }
    if (feature > kCompactFeatureMask) return undo();
    const int64_t first = static_cast<int64_t>(nodes.size());
    if (first + 2 > std::numeric_limits<int32_t>::max()) return undo();
    const int32_t fallback = tree.default_child[node];
    routes_missing = routes_missing &&
                     (fallback == tree.first_child[node] || fallback == tree.second_child[node]);
    laid.threshold = tree.threshold[node];
    laid.feature = feature | mode | (fallback == tree.first_child[node] ? kCompactMissingFirst : 0);
    laid.child = static_cast<int32_t>(first);
    nodes[static_cast<size_t>(record)] = laid;
    nodes.emplace_back();
    nodes.emplace_back();
    pending.emplace_back(tree.second_child[node], first + 1);
    pending.emplace_back(tree.first_child[node], first);
  }
  out = {static_cast<int32_t>(start), true, routes_missing};
  return true;
}

template <FloatOrDouble T>
bool compact_eligible(const TreeEnsembleModel<T>& model, size_t t) {
  const FlatTree<T>& tree = model.trees[t];
  if (tree.has_complex || !(tree.lt_only || tree.le_only) || tree.num_nodes < 1) return false;
  return !(model.perfect.built && model.perfect.trees[t].padded);
}

}  // namespace

template <FloatOrDouble T>
void build_compact_forest(TreeEnsembleModel<T>& model) {
  CompactForest<T>& forest = model.compact;
  forest = CompactForest<T>{};
  forest.trees.assign(model.trees.size(), CompactTree{});
  LeafVectors<T> vectors(forest.leaf_vectors);
  bool any = false;
  for (size_t t = 0; t < model.trees.size(); ++t) {
    if (!compact_eligible(model, t)) continue;
    any = lay_out_tree(model.trees[t], forest.nodes, vectors, forest.trees[t]) || any;
  }
  if (!any || forest.nodes.size() + 2 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    forest = CompactForest<T>{};
    return;
  }
  // Two branches on feature 0 whose children are both of them: a lane parked here never reaches
  // a leaf, whatever it compares.
  forest.parking = static_cast<int32_t>(forest.nodes.size());
  forest.nodes.push_back({T(0), 0, forest.parking});
  forest.nodes.push_back({T(0), 0, forest.parking});
  forest.nodes.shrink_to_fit();
  forest.leaf_vectors.shrink_to_fit();
  forest.built = true;
}

template void build_compact_forest<float>(TreeEnsembleModel<float>&);
template void build_compact_forest<double>(TreeEnsembleModel<double>&);

}  // namespace zyvo::rt::impl
