// A map from text keys to values that holds at most a fixed number of
// entries and forgets the least recently used one to make room, so that
// tables keyed by callers' addresses stay bounded however many call.
//
// Thread-safety: none; the owner locks.
#ifndef TARSK_GUARD_LRU_TABLE_H_
#define TARSK_GUARD_LRU_TABLE_H_

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"

namespace tarsk::guard {

template <typename V>
class LruTable {
 public:
  // `capacity` at least 1.
  explicit LruTable(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The value of `key`, now the most recently used. A key not there is added
  // with `fresh`, the least recently used entry making room when the table
  // is full; `*added` tells which happened.
  V& Touch(std::string_view key, const V& fresh, bool* added) {
    if (auto it = index_.find(absl::string_view(key.data(), key.size())); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      *added = false;
      return it->second->second;
    }
    *added = true;
    if (order_.size() >= capacity_) {
      // The oldest entry's node is reused for the new key.
      auto oldest = std::prev(order_.end());
      index_.erase(oldest->first);
      oldest->first.assign(key);
      oldest->second = fresh;
      order_.splice(order_.begin(), order_, oldest);
    } else {
      order_.emplace_front(std::string(key), fresh);
    }
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }

  size_t size() const { return order_.size(); }
  bool contains(std::string_view key) const {
    return index_.contains(absl::string_view(key.data(), key.size()));
  }

 private:
  using Entries = std::list<std::pair<std::string, V>>;
  size_t capacity_;
  Entries order_;  // most recently used first
  absl::flat_hash_map<std::string, typename Entries::iterator> index_;
};

}  // namespace tarsk::guard

#endif  // TARSK_GUARD_LRU_TABLE_H_
