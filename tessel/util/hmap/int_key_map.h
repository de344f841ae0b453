// IntKeyMap<V>: a chained hash map from signed 32-bit keys to values of type V. Like IntIntMap it
// keeps no order of its own and every walk visits the buckets from the highest index down to 0,
// each chain from its head; a new key goes to the front of its chain and growth follows the same
// 2n+1 rule. The bucket of a key is its mixed hash (IntKeyMapHash) modulo the bucket count. The
// statistics records write their per-SQL and per-HTTP-call time maps in this order, so it reaches
// the wire.
//
// Absent results are std::nullopt. V should be cheap to copy (a number, a shared_ptr to a record):
// enumerators copy the entries they hand out while the map is locked, so a walk never touches the
// table afterwards and other threads may change the map meanwhile.
//
// Locking: one mutex `lock_` per map, not re-entrant, held by every operation that reads or
// changes the table; Size reads an atomic count without it.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::hmap {

// (k ^ k>>20 ^ k>>12 ^ k>>7 ^ k>>4) & 0x7fffffff with sign-propagating shifts of the key.
uint32_t IntKeyMapHash(int32_t key);

namespace int_key_map_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename U>
struct IsSmartPtr<std::shared_ptr<U>> : std::true_type {};
template <typename U, typename D>
struct IsSmartPtr<std::unique_ptr<U, D>> : std::true_type {};

// Whether v stands for "nothing": an empty optional or a null pointer.
template <typename T>
bool IsNothing(const T& v) {
  if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else {
    return false;
  }
}

// The default text form of a value: numbers in decimal, texts as they are, nothing as "<nil>",
// a pointed-to value by its own form, other types by their ToString().
template <typename T>
std::string TextOf(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    return v ? TextOf(*v) : std::string("<nil>");
  } else {
    return v.ToString();
  }
}

}  // namespace int_key_map_detail

// One entry as an enumerator hands it out: a copy, detached from the map.
template <typename V>
class IntKeyEntry {
 public:
  IntKeyEntry(int32_t key, V value) : key_(key), value_(std::move(value)) {}

  int32_t GetKey() const { return key_; }
  const V& GetValue() const { return value_; }
  // Stores v in this copy and returns the old value. A value that stands for nothing (null, empty)
  // is refused: the entry keeps its value and the result is nothing.
  std::optional<V> SetValue(V v) {
    if (int_key_map_detail::IsNothing(v)) return std::nullopt;
    return std::exchange(value_, std::move(v));
  }
  // Keys equal; values are not compared.
  bool Equals(const IntKeyEntry& other) const { return key_ == other.key_; }
  int32_t HashCode() const { return key_; }
  std::string ToString() const {
    return std::to_string(key_) + "=" + int_key_map_detail::TextOf(value_);
  }

 private:
  int32_t key_;
  V value_;
};

// A walk over a snapshot of an IntKeyMap, in the map's enumeration order. Past the end NextInt
// raises std::out_of_range "Panic NextInt no more next", NextValue and NextElement
// "Panic NextElement no more next".
template <typename V>
class IntKeyEnumer {
 public:
  bool HasMoreElements() const { return pos_ < items_.size(); }
  int32_t NextInt() {
    if (pos_ >= items_.size()) throw std::out_of_range("Panic NextInt no more next");
    return items_[pos_++].GetKey();
  }
  V NextValue() { return Next().GetValue(); }
  IntKeyEntry<V> NextElement() { return Next(); }

 private:
  template <typename>
  friend class IntKeyMap;
  explicit IntKeyEnumer(std::vector<IntKeyEntry<V>> items) : items_(std::move(items)) {}
  const IntKeyEntry<V>& Next() {
    if (pos_ >= items_.size()) throw std::out_of_range("Panic NextElement no more next");
    return items_[pos_++];
  }

  std::vector<IntKeyEntry<V>> items_;
  size_t pos_ = 0;
};

template <typename V>
class IntKeyMap {
 public:
  static constexpr int32_t kDefaultCapacity = 101;
  static constexpr float kDefaultLoadFactor = 0.75f;
  // Initial tables are never larger than this many buckets; the statistics records size their
  // maps from a count read off the wire, and a corrupt count must not allocate a huge table (the
  // reader fails at the first missing entry anyway).
  static constexpr int64_t kMaxInitialCapacity = 1 << 16;

  IntKeyMap() : IntKeyMap(kDefaultCapacity, kDefaultLoadFactor) {}
  // A capacity below 1 becomes 1 and one above kMaxInitialCapacity becomes that; a load factor
  // that is not a positive finite number becomes 0.75. threshold = truncation of buckets x load
  // factor in single precision.
  IntKeyMap(int64_t capacity, float load_factor)
      : table_(static_cast<size_t>(std::clamp<int64_t>(capacity, 1, kMaxInitialCapacity)), nullptr),
        load_factor_((load_factor > 0 && std::isfinite(load_factor)) ? load_factor
                                                                     : kDefaultLoadFactor) {
    threshold_ = ThresholdFor(table_.size(), load_factor_);
  }
  ~IntKeyMap() { clear(); }
  IntKeyMap(const IntKeyMap&) = delete;
  IntKeyMap& operator=(const IntKeyMap&) = delete;

  int64_t Size() const { return count_.load(std::memory_order_relaxed); }

  std::optional<V> Get(int32_t key) const {
    std::lock_guard lk(lock_);
    Node* n = find(key);
    if (!n) return std::nullopt;
    return n->value;
  }

  bool ContainsKey(int32_t key) const {
    std::lock_guard lk(lock_);
    return find(key) != nullptr;
  }

  // True when some entry's value equals v (operator== of V).
  bool ContainsValue(const V& v) const {
    std::lock_guard lk(lock_);
    bool found = false;
    walk([&](const Node* n) { found = found || n->value == v; });
    return found;
  }

  // Present key: the value is replaced in place and the old one returned. New key: nothing.
  std::optional<V> Put(int32_t key, V value) {
    std::lock_guard lk(lock_);
    if (Node* n = find(key)) return std::exchange(n->value, std::move(value));
    if (count_.load(std::memory_order_relaxed) >= threshold_) rehash();
    Node*& head = table_[BucketOf(key)];
    head = new Node{key, std::move(value), head};
    count_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  // The removed value, or nothing.
  std::optional<V> Remove(int32_t key) {
    Node* gone = nullptr;
    {
      std::lock_guard lk(lock_);
      Node** link = &table_[BucketOf(key)];
      for (Node* n = *link; n != nullptr; link = &n->next, n = n->next) {
        if (n->key == key) {
          *link = n->next;
          count_.fetch_sub(1, std::memory_order_relaxed);
          gone = n;
          break;
        }
      }
    }
    if (!gone) return std::nullopt;
    std::optional<V> out(std::move(gone->value));
    delete gone;
    return out;
  }

  // Empties every bucket; the number of buckets stays.
  void Clear() {
    std::lock_guard lk(lock_);
    clear();
  }

  IntKeyEnumer<V> Keys() const { return Snapshot(); }
  IntKeyEnumer<V> Values() const { return Snapshot(); }
  IntKeyEnumer<V> Entries() const { return Snapshot(); }

  std::vector<int32_t> KeyArray() const {
    std::lock_guard lk(lock_);
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(count_.load(std::memory_order_relaxed)));
    walk([&](const Node* n) { out.push_back(n->key); });
    return out;
  }

  // Puts every entry of other, in other's enumeration order; a null argument does nothing.
  void PutAll(const IntKeyMap* other) {
    if (other == nullptr) return;
    for (auto e = other->Entries(); e.HasMoreElements();) {
      IntKeyEntry<V> entry = e.NextElement();
      Put(entry.GetKey(), entry.GetValue());
    }
  }

  // "{k=v, k=v}" in enumeration order, values in their default text form ("<nil>" for nothing).
  std::string ToString() const {
    std::string out = "{";
    bool first = true;
    for (auto e = Entries(); e.HasMoreElements();) {
      if (!first) out += ", ";
      first = false;
      out += e.NextElement().ToString();
    }
    return out + "}";
  }

  // "{\n", then a tab, "k=v" and "\n" for every entry, then "}".
  std::string ToFormatString() const {
    std::string out = "{\n";
    for (auto e = Entries(); e.HasMoreElements();) {
      out += '\t';
      out += e.NextElement().ToString();
      out += '\n';
    }
    return out + "}";
  }

 private:
  struct Node {
    int32_t key;
    V value;
    Node* next;
  };

  static int64_t ThresholdFor(size_t length, float load_factor) {
    float t = static_cast<float>(length) * load_factor;
    if (!(t < 9.0e18f)) return INT64_MAX;
    return static_cast<int64_t>(t);
  }

  size_t BucketOf(int32_t key) const { return IntKeyMapHash(key) % table_.size(); }

  // REQUIRES: lock_ is held.
  Node* find(int32_t key) const {
    for (Node* n = table_[BucketOf(key)]; n != nullptr; n = n->next) {
      if (n->key == key) return n;
    }
    return nullptr;
  }

  // REQUIRES: lock_ is held. Old buckets from the highest index down, each chain from its head,
  // every entry pushed onto the front of its new bucket.
  void rehash() {
    std::vector<Node*> grown(table_.size() * 2 + 1, nullptr);
    for (size_t i = table_.size(); i-- > 0;) {
      Node* n = table_[i];
      while (n != nullptr) {
        Node* next = n->next;
        Node*& head = grown[IntKeyMapHash(n->key) % grown.size()];
        n->next = head;
        head = n;
        n = next;
      }
    }
    table_ = std::move(grown);
    threshold_ = ThresholdFor(table_.size(), load_factor_);
  }

  // REQUIRES: lock_ is held.
  void clear() {
    for (size_t i = table_.size(); i-- > 0;) {
      Node* n = std::exchange(table_[i], nullptr);
      while (n != nullptr) delete std::exchange(n, n->next);
    }
    count_.store(0, std::memory_order_relaxed);
  }

  // REQUIRES: lock_ is held.
  template <typename Fn>
  void walk(Fn&& fn) const {
    for (size_t i = table_.size(); i-- > 0;) {
      for (Node* n = table_[i]; n != nullptr; n = n->next) fn(n);
    }
  }

  IntKeyEnumer<V> Snapshot() const {
    std::vector<IntKeyEntry<V>> items;
    std::lock_guard lk(lock_);
    items.reserve(static_cast<size_t>(count_.load(std::memory_order_relaxed)));
    walk([&](const Node* n) { items.emplace_back(n->key, n->value); });
    return IntKeyEnumer<V>(std::move(items));
  }

  mutable std::mutex lock_;
  std::vector<Node*> table_;  // GUARDED_BY(lock_); never empty
  std::atomic<int64_t> count_{0};
  int64_t threshold_;  // GUARDED_BY(lock_)
  float load_factor_;
};

}  // namespace tessel::hmap
