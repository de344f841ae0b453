// ElementLinkedSet: the insertion-linked set shared by IntLinkedSet and LinkedSet, on the same
// chained table as the linked maps (linked_table.h: growth, eviction at max, the order list and
// enumeration that stays safe under concurrent change). The member traits give the key, its
// hash and equality, and how a key-or-nothing answer is represented:
//   using Answer;                              // the result of Put, PutLast, PutFirst, Remove
//   static Answer Nothing();                   // a new key put, an absent key removed
//   static Answer Some(const Key& stored, const Key& probe);  // the key of a present entry
//   static bool Valid(const Key&);             // false for keys the set never holds
//
// Put modes of a present key: PutFirst moves it to the front, PutLast to the back, Put leaves it
// in place; a present key never evicts. A new key first evicts, while count >= max > 0, from the
// end opposite to where it goes, then goes to the front (PutFirst) or the back (Put, PutLast).
//
// Locking: every operation but Size, IsEmpty, IsFull, SetMax, GetMax and the enumerators holds the
// set's lock for its whole run; RemoveFirst/RemoveLast answer an empty set before locking.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessel/util/hmap/element_linked_map.h"
#include "tessel/util/hmap/linked_table.h"

namespace tessel::hmap {

// The value slot of a set entry: sets hold keys only.
struct SetMark {};

template <class Traits>
class ElementLinkedSet {
 public:
  using Table = LinkedTable<Traits>;
  using Key = typename Traits::Key;
  using Answer = typename Traits::Answer;
  using Entry = typename Table::Entry;
  using Keys_t = KeyEnumer<Table>;

  // 101 buckets, load factor 0.75, threshold 75, unbounded.
  ElementLinkedSet() : t_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  // Nothing for a new key, the key for a present one (which keeps its place).
  Answer Put(const Key& key) { return PutMode(key, PUT_LAST); }
  // As Put; a present key moves to the back.
  Answer PutLast(const Key& key) { return PutMode(key, PUT_FORCE_LAST); }
  // As Put; a new key goes to the front (evicting at the back), a present key moves there.
  Answer PutFirst(const Key& key) { return PutMode(key, PUT_FORCE_FIRST); }

  bool Contains(const Key& key) const {
    if (!Traits::Valid(key)) return false;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    return t_.FindLocked(key, h) != nullptr;
  }

  // The key when it was removed, nothing when it was absent.
  Answer Remove(const Key& key) {
    if (!Traits::Valid(key)) return Traits::Nothing();
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    if (e == nullptr) return Traits::Nothing();
    Answer out = Traits::Some(e->key, key);
    t_.UnlinkLocked(e, SetMark{});
    return out;
  }

  // The key of the removed first / last entry; an empty set answers Key{} (0, or no key).
  Key RemoveFirst() { return RemoveEnd(true); }
  Key RemoveLast() { return RemoveEnd(false); }

  // The key of the first / last entry; an empty set answers Key{}.
  Key GetFirst() const { return EndKey(true); }
  Key GetLast() const { return EndKey(false); }

  int64_t Size() const { return t_.Size(); }
  bool IsEmpty() const { return t_.Size() == 0; }
  bool IsFull() const { return t_.IsFull(); }
  // Evicts nothing until the next new key.
  ElementLinkedSet& SetMax(int64_t max) {
    t_.SetMax(max);
    return *this;
  }
  int64_t GetMax() const { return t_.Max(); }

  // Every entry removed; the number of buckets, the threshold and max stay.
  void Clear() { t_.Clear(); }

  // The keys in list order; past the end NextKey gives Key{}.
  Keys_t Keys() const { return Keys_t(&t_, false); }

  std::vector<Key> KeyArray() const { return t_.KeyArray(); }

  // Reorders the list by less on the keys (run under the set's lock; it must not use this set).
  // With a max below the count only the last max of the sorted order stay.
  template <class Less>
  void Sort(Less&& less) {
    Entry* old;
    {
      std::lock_guard<std::mutex> g(t_.mu());
      old = t_.SortLocked(less, SetMark{});
    }
    ReleaseEntry(old);
  }

  // "{k1, k2}" in list order.
  std::string ToString() const {
    std::string out = "{";
    std::lock_guard<std::mutex> g(t_.mu());
    bool sep = false;
    t_.ForEachLocked([&](const Entry& e) {
      if (sep) out += ", ";
      sep = true;
      AppendText(out, e.key);
    });
    out += '}';
    return out;
  }

  // Table length and growth threshold, for diagnostics.
  uint64_t Capacity() const { return t_.Capacity(); }
  int64_t Threshold() const { return t_.Threshold(); }

 private:
  Answer PutMode(const Key& key, PUT_MODE mode) {
    if (!Traits::Valid(key)) return Traits::Nothing();
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    if (e != nullptr) {
      t_.MoveLocked(e, mode);
      return Traits::Some(e->key, key);
    }
    t_.InsertLocked(key, h, SetMark{}, mode, SetMark{});
    return Traits::Nothing();
  }

  Key RemoveEnd(bool first) {
    if (t_.Size() == 0) return Key{};
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    if (e == nullptr) return Key{};
    Key k = e->key;
    t_.UnlinkLocked(e, SetMark{});
    return k;
  }

  Key EndKey(bool first) const {
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    return e == nullptr ? Key{} : e->key;
  }

  Table t_;
};

}  // namespace tessel::hmap
