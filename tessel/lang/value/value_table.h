// ValueTable: the linked map that holds the entries of a keyed map value (a StringKeyLinkedMap or
// IntKeyLinkedMap of ValuePtr, with its key traits), plus the few locked walks the value module
// needs on top of the map's own operations. Each walk holds the map's lock only for its own run.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "tessel/lang/value/value.h"
#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/hmap/string_key_linked_map.h"

namespace tessel::value::detail {

template <typename Map, typename Traits>
class ValueTable : public Map {
 public:
  using Key = typename Map::Key;
  using Item = std::pair<Key, ValuePtr>;

  // Calls f(key, value) for each entry in order with the map's lock held.
  // REQUIRES: f does not use this map (the lock is not re-entrant).
  template <typename F>
  void ForEachLocked(F&& f) const {
    ForEachLocked([](int64_t) {}, f);
  }
  // As above, calling with_count(entry count) first under the same lock hold.
  template <typename P, typename F>
  void ForEachLocked(P&& with_count, F&& f) const {
    std::lock_guard<std::mutex> g(this->t_.mu());
    with_count(this->t_.Size());
    this->t_.ForEachLocked([&](const auto& e) { f(e.key, e.value); });
  }

  // Calls f(value) under the map's lock with a pointer to the stored handle, or nullptr when the
  // key is missing; the handle is not copied. REQUIRES: f does not use this map.
  template <typename F>
  auto Visit(const Key& key, F&& f) const {
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(this->t_.mu());
    const auto* e = this->t_.FindLocked(key, h);
    return f(e ? &e->value : static_cast<const ValuePtr*>(nullptr));
  }

  // The entries in order, copied out under the lock (for walks that call into other maps).
  std::vector<Item> Snapshot() const {
    std::vector<Item> items;
    items.reserve(static_cast<size_t>(this->Size()));
    ForEachLocked([&](const Key& k, const ValuePtr& v) { items.emplace_back(k, v); });
    return items;
  }
};

using StringValueTable =
    ValueTable<hmap::StringKeyLinkedMap<ValuePtr>, hmap::StringKeyTraits<ValuePtr>>;
using IntValueTable = ValueTable<hmap::IntKeyLinkedMap<ValuePtr>, hmap::IntKeyTraits<ValuePtr>>;

}  // namespace tessel::value::detail
