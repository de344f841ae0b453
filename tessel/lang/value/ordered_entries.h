// OrderedEntries: the storage behind MapValue and IntMapValue. Entries keep insertion order; a
// key put again keeps its place and takes the new value. The rest of the value module reaches the
// entries only through this small interface.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessel/lang/value/value.h"

namespace tessel::value::detail {

template <typename K>
class OrderedEntries {
 public:
  using Entry = std::pair<K, ValuePtr>;

  // Returns the previous value, or the absent value for a new key (which goes to the back).
  ValuePtr Put(K key, ValuePtr v) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (!inserted) return std::exchange(entries_[it->second].second, std::move(v));
    entries_.emplace_back(std::move(key), std::move(v));
    return nullptr;
  }
  // The stored value, or nullptr when the key is missing (a stored absent value is a non-null
  // pointer to an empty ValuePtr).
  const ValuePtr* Find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  size_t Size() const { return entries_.size(); }
  void Clear() {
    entries_.clear();
    index_.clear();
  }
  // Entries in order.
  const std::vector<Entry>& Items() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, size_t> index_;
};

// Walks the keys of an OrderedEntries in order. Past the end it yields K{}.
template <typename K>
class KeyEnumer {
 public:
  explicit KeyEnumer(const OrderedEntries<K>* entries) : entries_(entries) {}
  bool HasMoreElements() const { return pos_ < entries_->Size(); }
  K Next() { return HasMoreElements() ? entries_->Items()[pos_++].first : K{}; }

 private:
  const OrderedEntries<K>* entries_;
  size_t pos_ = 0;
};

}  // namespace tessel::value::detail
