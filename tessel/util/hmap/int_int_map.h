// IntIntMap: a chained hash map from signed 32-bit keys to signed 32-bit values with counting
// operations and a byte form. It keeps no order of its own: every walk (enumerators, arrays,
// the byte and text forms, sums) visits the buckets from the highest index down to 0 and each
// chain from its head, and a new key goes to the front of its chain. That order reaches the wire
// (the counter pack writes its connection-pool maps with ToBytes), so growth follows a fixed rule:
// when a new key finds `count` at or above `threshold`, the table grows to 2n+1 buckets, the old
// buckets are visited from the highest index down, each chain from its head, and every entry is
// pushed onto the front of its new bucket.
//
// Locking: one mutex `lock_` per map, not re-entrant. Every operation that reads or changes the
// table holds it for its whole run; Size, IsEmpty, IsFull and SetMax read or write one atomic
// field without it. Enumerators copy what they hand out while the map is locked, so a walk never
// touches the table afterwards and other threads may change the map meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::hmap {

// One key-value pair as an enumerator hands it out: a copy, detached from the map.
class IntIntEntry {
 public:
  IntIntEntry(int32_t key, int32_t value) : key_(key), value_(value) {}

  int32_t GetKey() const { return key_; }
  int32_t GetValue() const { return value_; }
  // Stores v in this copy and returns the old value; the map is not changed.
  int32_t SetValue(int32_t v) {
    int32_t old = value_;
    value_ = v;
    return old;
  }
  bool Equals(const IntIntEntry& other) const {
    return key_ == other.key_ && value_ == other.value_;
  }
  // Key XOR value, each sign-extended to 64 bits, read as unsigned.
  uint64_t HashCode() const {
    return static_cast<uint64_t>(static_cast<int64_t>(key_)) ^
           static_cast<uint64_t>(static_cast<int64_t>(value_));
  }
  // "key=value" in decimal.
  std::string ToString() const;

 private:
  int32_t key_;
  int32_t value_;
};

// A walk over a snapshot of an IntIntMap, in the map's enumeration order.
class IntIntMapEnumer {
 public:
  // What NextInt yields.
  enum Type { kKeys = 1, kValues = 2, kEntries = 3 };

  bool HasMoreElements() const { return pos_ < items_.size(); }
  // The key (kKeys), the value (kValues) or 0 (kEntries); past the end it raises
  // std::out_of_range "no more next int".
  int32_t NextInt();
  // The next entry whatever the type; past the end it raises std::out_of_range "no more next".
  IntIntEntry NextElement();

 private:
  friend class IntIntMap;
  IntIntMapEnumer(std::vector<IntIntEntry> items, Type type)
      : items_(std::move(items)), type_(type) {}

  std::vector<IntIntEntry> items_;
  size_t pos_ = 0;
  Type type_;
};

class IntIntMap {
 public:
  static constexpr int32_t kDefaultCapacity = 101;
  static constexpr float kDefaultLoadFactor = 0.75f;
  // Initial tables are never larger than this many buckets; a map asked for more starts here and
  // grows as entries arrive, so a corrupt count read off the wire cannot allocate a huge table.
  static constexpr int32_t kMaxInitialCapacity = 1 << 16;

  // 101 buckets, load factor 0.75, threshold 75.
  IntIntMap() : IntIntMap(kDefaultCapacity, kDefaultLoadFactor) {}
  // A capacity below 1 becomes 1; a load factor that is not a positive finite number becomes 0.75.
  IntIntMap(int32_t capacity, float load_factor);
  ~IntIntMap();
  IntIntMap(const IntIntMap&) = delete;
  IntIntMap& operator=(const IntIntMap&) = delete;

  // The value answered for an absent key. Set it before the map is shared; no operation changes it.
  int32_t NONE = 0;

  int64_t Size() const { return count_.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return Size() == 0; }
  // max > 0 and count >= max. Nothing evicts or refuses because of the bound.
  bool IsFull() const {
    int64_t m = max_.load(std::memory_order_relaxed);
    return m > 0 && Size() >= m;
  }
  IntIntMap& SetMax(int64_t n) {
    max_.store(n, std::memory_order_relaxed);
    return *this;
  }

  // The value, or NONE.
  int32_t Get(int32_t key) const;
  bool ContainsKey(int32_t key) const;
  bool ContainsValue(int32_t value) const;
  // Present key: the value is replaced in place and the old one returned. New key: NONE.
  int32_t Put(int32_t key, int32_t value);
  // Present key: value += delta (wrapping), the value before the addition returned.
  // New key: an entry holding delta, and delta returned (not NONE).
  int32_t Add(int32_t key, int32_t delta);
  // Present key: value += delta (wrapping), the new value returned. Absent key: nothing is
  // inserted and 0 returned (not NONE).
  int32_t AddIfExist(int32_t key, int32_t delta);
  // The removed value, or NONE.
  int32_t Remove(int32_t key);
  // Empties every bucket; the number of buckets stays.
  void Clear();

  IntIntMapEnumer Keys() const { return Snapshot(IntIntMapEnumer::kKeys); }
  IntIntMapEnumer Values() const { return Snapshot(IntIntMapEnumer::kValues); }
  IntIntMapEnumer Entries() const { return Snapshot(IntIntMapEnumer::kEntries); }
  std::vector<int32_t> KeyArray() const;
  std::vector<int32_t> ValueArray() const;

  // Reorders the chains by key: the entries are taken in enumeration order, sorted by `less` on
  // their keys and put back one by one at the front of their buckets, so within one bucket they
  // enumerate in the reverse of the sorted order while the buckets keep theirs. `less` runs under
  // the lock and must not use this map.
  void Sort(const std::function<bool(int32_t, int32_t)>& less);

  // Decimal count, then Decimal key and Decimal value of every entry in enumeration order, all
  // written under the lock, so the count always matches the entries.
  void ToBytes(io::DataOutputX& out) const;
  // Reads a byte form and puts its pairs into this map (each cut to 32 bits; a key read twice
  // keeps the later value). Truncated input raises io::ReadError; the pairs read so far stay.
  IntIntMap& ToObject(io::DataInputX& in);

  // "{k=v, k=v}" in enumeration order.
  std::string ToString() const;
  // The sum of all values, each sign-extended, without 32-bit wrap.
  int64_t valueSum() const;

 private:
  struct Node {
    int32_t key;
    int32_t value;
    Node* next;
  };

  size_t BucketOf(int32_t key) const {
    return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(key)) % table_.size());
  }
  // REQUIRES: lock_ is held.
  Node* find(int32_t key) const;
  // REQUIRES: lock_ is held. Grows first when needed, then links a new entry at its chain's front.
  void insert(int32_t key, int32_t value);
  void rehash();
  void clear();
  // Calls fn(node) for every entry in enumeration order. REQUIRES: lock_ is held.
  template <typename Fn>
  void walk(Fn&& fn) const {
    for (size_t i = table_.size(); i-- > 0;) {
      for (Node* n = table_[i]; n != nullptr; n = n->next) fn(n);
    }
  }
  IntIntMapEnumer Snapshot(IntIntMapEnumer::Type type) const;

  mutable std::mutex lock_;
  std::vector<Node*> table_;  // GUARDED_BY(lock_); never empty
  std::atomic<int64_t> count_{0};
  int64_t threshold_;  // GUARDED_BY(lock_)
  float load_factor_;
  std::atomic<int64_t> max_{0};
};

}  // namespace tessel::hmap
