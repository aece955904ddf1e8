// Keys repeated in a JSON object, which the REST request decoder refuses: a reader that keeps the
// first occurrence and one that keeps the last would see two different requests. Used by the
// decoder alone; KeySet is one object's state, not thread-safe; json_scan is a pure function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zyvo_server::impl {

// The keys of one object met so far. `Key` is std::string_view where the caller keeps the keys'
// text alive while the set lives, else std::string. The few keys of most objects are compared in
// a list; past kFew they move to a hash set, so an object of many keys costs linear time.
template <typename Key>
class KeySet {
 public:
  // False when `key` (unescaped) was met before.
  bool insert(std::string_view key) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      if (few_.size() < kFew) {
        few_.emplace_back(key);
        return true;
      }
      many_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return many_.emplace(key).second;
  }

 private:
  static constexpr size_t kFew = 8;
  std::vector<Key> few_;
  std::unordered_set<Key> many_;
};

// What one JSON text holds: the first key, in text order, that an object of it repeats at any
// depth (found before any parse error, which ends the reading), and, when none repeats, whether
// the text is exactly one JSON value (as nlohmann::json::accept decides).
struct JsonScan {
  bool valid = false;
  std::optional<std::string> repeated_key;
};
JsonScan json_scan(std::string_view text);

// "duplicate key 'k'", then " in " and `where` unless it is empty. A key longer than 64 bytes is
// cut there, at the start of a UTF-8 character, and marked "...".
std::string duplicate_key_message(std::string_view key, std::string_view where);

}  // namespace zyvo_server::impl
