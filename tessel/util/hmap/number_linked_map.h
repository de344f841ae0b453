// The number-valued insertion-linked maps: bounded counters and small time series.
//   IntIntLinkedMap      int32 -> int32   NONE 0 (fixed)   Add, AddNoOver, byte form
//   LongLongLinkedMap    int64 -> int64   NONE settable     Add, byte form
//   LongFloatLinkedMap   int64 -> float   NONE 0 (fixed)    Add, byte form (Float values)
//   StringIntLinkedMap   text  -> int32   NONE settable     Add stores like Put
//   StringLongLinkedMap  text  -> int64   NONE settable     Add stores like Put
//
// They follow the linked table rules (linked_table.h) and differ from the element maps in that:
// - an absent key yields the map's NONE; Put/Add of a new key answer NONE;
// - number keys are not mixed: the key hash is the key itself (a 32-bit key sign-extended), so
//   key -1 lands in bucket 78 of 101; text keys use the sign-extended text hash;
// - number-keyed Add adds to the stored value (integers wrap in two's complement, floats add in
//   single precision); string-keyed Add stores the value exactly as Put does;
// - text-keyed maps never hold the empty text: a put of it answers NONE and stores nothing;
// - a removed or evicted entry is left holding NONE;
// - on an empty map GetFirstValue/GetLastValue/RemoveFirst/RemoveLast give 0 in the
//   number-keyed maps (whatever NONE is) and NONE in the text-keyed maps;
// - enumerators never raise: past the end keys give 0 or the empty text, values 0.
//
// Byte form of the number-keyed maps: Decimal count, then per entry in list order a Decimal key
// (sign-extended) and a Decimal value (Float for LongFloatLinkedMap). ToBytes walks under the
// map's lock, so the count always matches the entries written. ToObject merges into the map
// through Put, one locked step per pair; a failure part-way keeps the pairs already stored.
#pragma once

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/hmap/element_linked_map.h"

namespace tessel::hmap {

namespace number_traits {

template <class V>
V WrapAdd(V a, V b) {
  if constexpr (std::is_floating_point_v<V>) {
    return a + b;
  } else {
    using U = std::make_unsigned_t<V>;
    return static_cast<V>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  }
}

template <class V>
void AppendValue(std::string& out, V v) {
  if constexpr (std::is_floating_point_v<V>) {
    char buf[64];  // the widest float in "%f" needs 47 characters
    const int n = std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  } else {
    out += std::to_string(v);
  }
}

template <class K, class V, bool kSettable, bool kNoOverOp>
struct NumberKeyed {
  using Key = K;
  using Value = V;
  static constexpr bool kHashFirst = false;
  static constexpr bool kRaisePastEnd = false;
  static constexpr bool kStringKey = false;
  static constexpr bool kSettableNone = kSettable;
  static constexpr bool kNoOver = kNoOverOp;
  static uint64_t Hash(K k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static bool Equal(K stored, K probe) { return stored == probe; }
  static bool Valid(K) { return true; }
  static void WriteValue(io::DataOutputX& out, V v) {
    if constexpr (std::is_floating_point_v<V>) {
      out.WriteFloat(v);
    } else {
      out.WriteDecimal(static_cast<int64_t>(v));
    }
  }
  // A 32-bit member keeps the low 32 bits of what it reads.
  static K ReadKey(io::DataInputX& in) {
    return static_cast<K>(static_cast<std::make_unsigned_t<K>>(in.ReadDecimal()));
  }
  static V ReadValue(io::DataInputX& in) {
    if constexpr (std::is_floating_point_v<V>) {
      return in.ReadFloat();
    } else {
      return static_cast<V>(static_cast<std::make_unsigned_t<V>>(in.ReadDecimal()));
    }
  }
};

template <class V>
struct StringKeyed {
  using Key = std::string;
  using Value = V;
  static constexpr bool kHashFirst = true;
  static constexpr bool kRaisePastEnd = false;
  static constexpr bool kStringKey = true;
  static constexpr bool kSettableNone = true;
  static constexpr bool kNoOver = false;
  static uint64_t Hash(std::string_view k) { return hash::TableHash(hash::HashStr(k)); }
  static bool Equal(const std::string& stored, const std::string& probe) { return stored == probe; }
  static bool Valid(const std::string& k) { return !k.empty(); }
};

}  // namespace number_traits

template <class Traits>
class NumberLinkedMap {
 public:
  using Table = LinkedTable<Traits>;
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Entry = typename Table::Entry;
  using Keys_t = KeyEnumer<Table>;
  using Values_t = ValueEnumer<Table>;
  using Entries_t = EntryEnumer<Table>;

  NumberLinkedMap() : t_(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR) {}

  int64_t Size() const { return t_.Size(); }
  bool IsEmpty() const { return t_.Size() == 0; }
  bool IsFull() const { return t_.IsFull(); }
  // The bound on the entry count (0 or less: none). Evicts nothing until the next new key.
  NumberLinkedMap& SetMax(int64_t max) {
    t_.SetMax(max);
    return *this;
  }
  int64_t GetMax() const { return t_.Max(); }
  NumberLinkedMap& SetNullValue(Value none) requires Traits::kSettableNone {
    none_.store(none, std::memory_order_relaxed);
    return *this;
  }
  Value None() const { return none_.load(std::memory_order_relaxed); }

  Value Get(const Key& key) const {
    if (!Traits::Valid(key)) return None();
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = t_.FindLocked(key, h);
    return e == nullptr ? None() : e->value;
  }
  bool ContainsKey(const Key& key) const {
    if (!Traits::Valid(key)) return false;
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    return t_.FindLocked(key, h) != nullptr;
  }
  // Exact equality, so a NaN matches nothing.
  bool ContainsValue(Value v) const {
    std::lock_guard<std::mutex> g(t_.mu());
    return t_.AnyInBucketsLocked([&](const Entry& e) { return e.value == v; });
  }

  // The first / last key; an empty map gives 0 or the empty text.
  Key GetFirstKey() const { return EndKey(true); }
  Key GetLastKey() const { return EndKey(false); }
  Value GetFirstValue() const { return EndValue(true); }
  Value GetLastValue() const { return EndValue(false); }

  std::vector<Key> KeyArray() const { return t_.KeyArray(); }

  // The previous value, or NONE for a new key.
  Value Put(const Key& key, Value v) { return Upsert(key, v, PUT_LAST, Op::kPut); }
  Value PutLast(const Key& key, Value v) { return Upsert(key, v, PUT_FORCE_LAST, Op::kPut); }
  Value PutFirst(const Key& key, Value v) { return Upsert(key, v, PUT_FORCE_FIRST, Op::kPut); }
  Value Add(const Key& key, Value v) { return Upsert(key, v, PUT_LAST, Op::kAdd); }
  Value AddLast(const Key& key, Value v) { return Upsert(key, v, PUT_FORCE_LAST, Op::kAdd); }
  Value AddFirst(const Key& key, Value v) { return Upsert(key, v, PUT_FORCE_FIRST, Op::kAdd); }
  // As Add, but a new key is refused (NONE, nothing changed) while the map is full.
  Value AddNoOver(const Key& key, Value v) requires Traits::kNoOver {
    return Upsert(key, v, PUT_LAST, Op::kAddNoOver);
  }

  Value Remove(const Key& key) {
    if (!Traits::Valid(key)) return None();
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    if (e == nullptr) return None();
    return t_.UnlinkLocked(e, None());
  }
  Value RemoveFirst() { return RemoveEnd(true); }
  Value RemoveLast() { return RemoveEnd(false); }

  // Empties the map; capacity, threshold, load factor, max and NONE stay.
  void Clear() { t_.Clear(); }

  // Reorders the list by the keys (c runs under the map's lock and must not use this map).
  template <class Less>
  void Sort(Less&& c) {
    Entry* old;
    {
      std::lock_guard<std::mutex> g(t_.mu());
      old = t_.SortLocked(c, None());
    }
    ReleaseEntry(old);
  }

  // "{k1=v1, k2=v2}" in list order; float values with six decimals.
  std::string ToString() const {
    std::string out = "{";
    std::lock_guard<std::mutex> g(t_.mu());
    bool sep = false;
    t_.ForEachLocked([&](const Entry& e) {
      if (sep) out += ", ";
      sep = true;
      AppendText(out, e.key);
      out += '=';
      number_traits::AppendValue(out, e.value);
    });
    out += '}';
    return out;
  }

  Keys_t Keys() const { return Keys_t(&t_, false); }
  Values_t Values() const { return Values_t(&t_, false, Value{}); }
  Entries_t Entries() const { return Entries_t(&t_, false); }

  void ToBytes(io::DataOutputX& out) const requires(!Traits::kStringKey) {
    std::lock_guard<std::mutex> g(t_.mu());
    out.WriteDecimal(t_.Size());
    t_.ForEachLocked([&](const Entry& e) {
      out.WriteDecimal(static_cast<int64_t>(e.key));
      Traits::WriteValue(out, e.value);
    });
  }
  NumberLinkedMap& ToObject(io::DataInputX& in) requires(!Traits::kStringKey) {
    const int64_t n = in.ReadDecimal();
    for (int64_t i = 0; i < n; ++i) {
      const Key k = Traits::ReadKey(in);
      const Value v = Traits::ReadValue(in);
      Put(k, v);
    }
    return *this;
  }

  uint64_t Capacity() const { return t_.Capacity(); }
  int64_t Threshold() const { return t_.Threshold(); }

 protected:
  NumberLinkedMap(int64_t capacity, float load_factor) : t_(capacity, load_factor) {}

 private:
  enum class Op { kPut, kAdd, kAddNoOver };

  Value Upsert(const Key& key, Value v, PUT_MODE mode, Op op) {
    if (!Traits::Valid(key)) return None();
    const uint64_t h = Traits::Hash(key);
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = t_.FindLocked(key, h);
    if (e != nullptr) {
      const Value old = e->value;
      const bool accumulate = op != Op::kPut && !Traits::kStringKey;
      e->value = accumulate ? number_traits::WrapAdd(old, v) : v;
      t_.MoveLocked(e, mode);
      return old;
    }
    if (op == Op::kAddNoOver && t_.IsFull()) return None();
    t_.InsertLocked(key, h, v, mode, None());
    return None();
  }

  Value EmptyEnd() const { return Traits::kStringKey ? None() : Value{}; }
  Value RemoveEnd(bool first) {
    std::lock_guard<std::mutex> g(t_.mu());
    Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    if (e == nullptr) return EmptyEnd();
    return t_.UnlinkLocked(e, None());
  }
  Key EndKey(bool first) const {
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    return e == nullptr ? Key{} : e->key;
  }
  Value EndValue(bool first) const {
    std::lock_guard<std::mutex> g(t_.mu());
    const Entry* e = first ? t_.FirstLocked() : t_.LastLocked();
    return e == nullptr ? EmptyEnd() : e->value;
  }

  Table t_;
  std::atomic<Value> none_{Value{}};
};

class IntIntLinkedMap
    : public NumberLinkedMap<number_traits::NumberKeyed<int32_t, int32_t, false, true>> {};

class LongLongLinkedMap
    : public NumberLinkedMap<number_traits::NumberKeyed<int64_t, int64_t, true, false>> {
 public:
  LongLongLinkedMap() = default;
  // A capacity below 1 becomes 1 and a load factor that is not a positive finite number becomes
  // 0.75. NewLongLongLinkedMap is the refusing form.
  LongLongLinkedMap(int64_t capacity, float load_factor) : NumberLinkedMap(capacity, load_factor) {}
};

class LongFloatLinkedMap
    : public NumberLinkedMap<number_traits::NumberKeyed<int64_t, float, false, false>> {};

class StringIntLinkedMap : public NumberLinkedMap<number_traits::StringKeyed<int32_t>> {};

class StringLongLinkedMap : public NumberLinkedMap<number_traits::StringKeyed<int64_t>> {};

inline std::unique_ptr<IntIntLinkedMap> NewIntIntLinkedMap() {
  return std::make_unique<IntIntLinkedMap>();
}
inline std::unique_ptr<LongFloatLinkedMap> NewLongFloatLinkedMap() {
  return std::make_unique<LongFloatLinkedMap>();
}
inline std::unique_ptr<StringIntLinkedMap> NewStringIntLinkedMap() {
  return std::make_unique<StringIntLinkedMap>();
}
inline std::unique_ptr<StringLongLinkedMap> NewStringLongLinkedMap() {
  return std::make_unique<StringLongLinkedMap>();
}
// No map (nullptr) for a negative capacity or a load factor that is not above 0; a capacity of 0
// becomes 1.
inline std::unique_ptr<LongLongLinkedMap> NewLongLongLinkedMap(int64_t capacity,
                                                               float load_factor) {
  if (capacity < 0 || !(load_factor > 0.0f)) return nullptr;
  return std::make_unique<LongLongLinkedMap>(capacity, load_factor);
}
inline std::unique_ptr<LongLongLinkedMap> NewLongLongLinkedMapDefault() {
  return NewLongLongLinkedMap(DEFAULT_CAPACITY, DEFAULT_LOAD_FACTOR);
}

}  // namespace tessel::hmap
