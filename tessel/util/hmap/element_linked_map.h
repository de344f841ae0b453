// ElementLinkedMap: the insertion-linked map whose values are of a caller-chosen type V, shared
// by StringKeyLinkedMap, IntKeyLinkedMap, LongKeyLinkedMap and LinkedMap. The member traits
// give the key and its hash and say what the member answers where no value exists:
//   static std::optional<V> NewKeyResult();  // a put of a new key
//   static constexpr bool kRaisePastEnd;     // enumerators raise NoMoreNext past their end
//   static std::optional<V> PastEndValue();  // otherwise what a value enumerator then gives
//                                            // (nullopt: V{})
//   static bool Valid(const Key&);           // false for keys the map never holds
//
// Results: a value that may be missing is a std::optional<V>; nullopt stands for "nothing".
// RemoveFirst/RemoveLast of an empty map give nullopt.
//
// Locking: every operation but Size, IsEmpty, IsFull, SetMax and the enumerators holds the
// map's lock for its whole run (see linked_table.h for enumeration under concurrent change).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessel/util/hmap/linked_table.h"

namespace tessel::hmap {

template <class Table>
class KeyEnumer {
 public:
  using Key = typename Table::Key;
  KeyEnumer(const Table* t, bool raise_past_end) : c_(t), raise_past_end_(raise_past_end) {}

  bool HasMoreElements() const { return c_.HasMore(); }
  // The next key; past the end the empty key (Key{}), or NoMoreNext where the member raises.
  Key NextKey() {
    std::optional<Key> k;
    if (c_.Step([&](auto& e) { k.emplace(e.key); })) return std::move(*k);
    if (raise_past_end_) throw NoMoreNext();
    return Key{};
  }
  Key NextString() requires std::same_as<Key, std::string> { return NextKey(); }
  Key NextInt() requires std::same_as<Key, int32_t> { return NextKey(); }
  Key NextLong() requires std::same_as<Key, int64_t> { return NextKey(); }
  Key NextElement() { return NextKey(); }

 private:
  Cursor<Table> c_;
  bool raise_past_end_;
};

template <class Table>
class ValueEnumer {
 public:
  using Value = typename Table::Value;
  ValueEnumer(const Table* t, bool raise_past_end, std::optional<Value> past_end)
      : c_(t), raise_past_end_(raise_past_end), past_end_(std::move(past_end)) {}

  bool HasMoreElements() const { return c_.HasMore(); }
  Value NextElement() {
    std::optional<Value> v;
    if (c_.Step([&](auto& e) { v.emplace(e.value); })) return std::move(*v);
    if (raise_past_end_) throw NoMoreNext();
    return past_end_ ? *past_end_ : Value{};
  }
  Value NextValue() { return NextElement(); }
  Value NextInt() requires std::same_as<Value, int32_t> { return NextElement(); }
  Value NextLong() requires std::same_as<Value, int64_t> { return NextElement(); }
  Value NextFloat() requires std::same_as<Value, float> { return NextElement(); }

 private:
  Cursor<Table> c_;
  bool raise_past_end_;
  std::optional<Value> past_end_;
};

template <class Table>
class EntryEnumer {
 public:
  EntryEnumer(const Table* t, bool raise_past_end)
      : t_(t), c_(t), raise_past_end_(raise_past_end) {}

  bool HasMoreElements() const { return c_.HasMore(); }
  // The next entry; past the end an empty handle, or NoMoreNext where the member raises.
  EntryRef<Table> NextElement() {
    if (!c_.HasMore() && raise_past_end_) throw NoMoreNext();
    return StepEntry(t_, c_);
  }
  EntryRef<Table> NextEntry() { return NextElement(); }

 private:
  const Table* t_;
  Cursor<Table> c_;
  bool raise_past_end_;
};

template <class Traits>
class ElementLinkedMap {
 public:
  using Table = LinkedTable<Traits>;
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Entry = typename Table::Entry;
  using Keys_t = KeyEnumer<Table>;
  using Values_t = ValueEnumer<Table>;
  using Entries_t = EntryEnumer<Table>;

  ElementLinkedMap() : t_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}
  // A capacity below 1 becomes 1; a load factor that is not a positive finite number becomes
  // 0.75.
  ElementLinkedMap(int64_t capacity, float load_factor) : t_(capacity, load_factor) {}

  // The previous value, or the member's new-key result. A present key keeps its place.
  std::optional<Value> Put(const Key& key, Value value) {
    return PutMode(key, std::move(value), PUT_LAST);
  }
  // As Put; a present key moves to the back.
  std::optional<Value> PutLast(const Key& key, Value value) {
    return PutMode(key, std::move(value), PUT_FORCE_LAST);
  }
  // As Put; a present key moves to the front, a new key goes to the front (evicting the back).
  std::optional<Value> PutFirst(const Key& key, Value value) {
    return PutMode(key, std::move(value), PUT_FORCE_FIRST);
  }

  // Runs f(value) on the value of key under the map's lock; a missing key is first put at the
  // back with Value{} under the key that new_key() makes (it must equal key), evicting as Put
  // does. Lets a hot path change a value in place with one lock and no copy; new_key runs only
  // for a new key. Answers whether the key was new. f and new_key run under the map's lock and
  // must not use the map.
  template <class NewKey, class F>
  bool Update(const Key& key, NewKey&& new_key, F&& f) {
    if (!Traits::Valid(key)) return false;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    const bool added = e == nullptr;
    if (added) e = t_.InsertLocked(new_key(), h, Value{}, PUT_LAST, Value{});
    f(e->value);
    return added;
  }

  std::optional<Value> Get(const Key& key) const {
    if (!Traits::Valid(key)) return std::nullopt;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = t_.FindLocked(key, h);
    if (e == nullptr) return std::nullopt;
    return e->value;
  }
  bool ContainsKey(const Key& key) const {
    if (!Traits::Valid(key)) return false;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    return t_.FindLocked(key, h) != nullptr;
  }
  std::optional<Value> Remove(const Key& key) {
    if (!Traits::Valid(key)) return std::nullopt;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    if (e == nullptr) return std::nullopt;
    return t_.UnlinkLocked(e, Value{});
  }
  std::optional<Value> RemoveFirst() { return RemoveEnd(true); }
  std::optional<Value> RemoveLast() { return RemoveEnd(false); }

  // The key of the first / last entry; an empty map gives the empty key (Key{}).
  Key GetFirstKey() const { return EndKey(true); }
  Key GetLastKey() const { return EndKey(false); }
  std::optional<Value> GetFirstValue() const { return EndValue(true); }
  std::optional<Value> GetLastValue() const { return EndValue(false); }

  int64_t Size() const { return t_.Size(); }
  bool IsEmpty() const { return t_.Size() == 0; }
  bool IsFull() const { return t_.IsFull(); }
  // The bound on the entry count (0 or less: none). Evicts nothing until the next new key.
  ElementLinkedMap& SetMax(int64_t max) {
    t_.SetMax(max);
    return *this;
  }
  int64_t GetMax() const { return t_.Max(); }

  // Empties the map; capacity, threshold, load factor and max stay.
  void Clear() { t_.Clear(); }

  std::vector<Key> KeyArray() const { return t_.KeyArray(); }

  Keys_t Keys() const { return Keys_t(&t_, Traits::kRaisePastEnd); }
  Values_t Values() const { return Values_t(&t_, Traits::kRaisePastEnd, Traits::PastEndValue()); }
  Entries_t Entries() const { return Entries_t(&t_, Traits::kRaisePastEnd); }

  // Reorders the list by the keys (less runs under the map's lock and must not use this map).
  // With a max below the count, only the last max of the sorted order stay.
  template <class Less>
  void Sort(Less&& less) {
    Entry* old;
    {
      std::lock_guard<std::mutex> g(t_.mu());
      old = t_.SortLocked(less, Value{});
    }
    ReleaseEntry(old);
  }

  // "{k1=v1, k2=v2}" in list order; a missing value is "<nil>".
  std::string ToString() const { return Format(false); }

  // Table length and growth threshold, for diagnostics.
  uint64_t Capacity() const { return t_.Capacity(); }
  int64_t Threshold() const { return t_.Threshold(); }

 protected:
  std::optional<Value> PutMode(const Key& key, Value value, PUT_MODE mode) {
    if (!Traits::Valid(key)) return std::nullopt;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    if (e != nullptr) {
      std::optional<Value> old(std::exchange(e->value, std::move(value)));
      t_.MoveLocked(e, mode);
      return old;
    }
    t_.InsertLocked(key, h, std::move(value), mode, Value{});
    return Traits::NewKeyResult();
  }

  std::optional<Value> RemoveEnd(bool first) {
    if (t_.Size() == 0) return std::nullopt;
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    if (e == nullptr) return std::nullopt;
    return t_.UnlinkLocked(e, Value{});
  }
  Key EndKey(bool first) const {
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    return e == nullptr ? Key{} : e->key;
  }
  std::optional<Value> EndValue(bool first) const {
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    if (e == nullptr) return std::nullopt;
    return e->value;
  }

  std::string Format(bool newline_after_pair) const {
    std::string out = "{";
    std::lock_guard<std::mutex> g(t_.mu());
    bool sep = false;
    t_.ForEachLocked([&](const Entry& e) {
      if (sep) out += ", ";
      sep = true;
      AppendText(out, e.key);
      out += '=';
      AppendText(out, e.value);
      if (newline_after_pair) out += '\n';
    });
    out += '}';
    return out;
  }

  Table t_;
};

}  // namespace tessel::hmap
