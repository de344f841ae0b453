// The chained hash table with an insertion order list that every linked map and set of hmap is
// built on. A member supplies a small traits type (key and value types, the key hash, key
// equality); the table supplies buckets, growth, eviction at a bound, the order list and the
// enumeration cursor.
//
// Table rules shared by every member:
// - bucket index = key hash mod table length, both read as unsigned 64-bit;
// - a new key arriving while count >= threshold first grows the table to 2n + 1 buckets, with
//   threshold = trunc(float(length) * loadFactor); old buckets are redistributed from the last
//   index down, each chain from its head, every entry pushed at the head of its new bucket;
// - with max > 0 a new key first evicts from the end opposite to where it goes (eviction comes
//   before growth); an existing key is updated in place and never evicts;
// - the table never shrinks.
//
// Concurrency. Each table has one non-re-entrant mutex (mu()). The *Locked operations require
// it to be held. count and max are atomics so that Size/IsFull need no lock. Enumeration takes no
// lock over its whole walk and stays safe while other threads change the table:
// - entries are intrusively reference-counted; the order list owns them: header.link_next and
//   each entry's link_next hold one reference on the entry they point to (a pointer to the
//   header owns nothing), link_prev and the bucket chains own nothing;
// - a cursor holds one reference on the entry it hands out next, and each step takes the lock
//   briefly to copy out of the entry and move on along link_next;
// - a removed entry has its links cleared, so a cursor standing on it hands it out once and ends;
// - Clear and Sort leave the detached entries as they were: their chain still leads to the
//   header, so a cursor that began before runs on over the old entries up to the header. The old
//   chain is released once no cursor stands on it, iteratively (no destructor recursion).
// The table must outlive its cursors and entry handles.
#pragma once

#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::hmap {

using PUT_MODE = int32_t;

inline constexpr int32_t DEFAULT_CAPACITY = 101;
inline constexpr float DEFAULT_LOAD_FACTOR = 0.75f;

// A new key goes to the front; an existing key moves to the front.
inline constexpr PUT_MODE PUT_FORCE_FIRST = 1;
// A new key goes to the back; an existing key moves to the back.
inline constexpr PUT_MODE PUT_FORCE_LAST = 2;
// A new key goes to the front; an existing key keeps its place.
inline constexpr PUT_MODE PUT_FIRST = 3;
// A new key goes to the back; an existing key keeps its place.
inline constexpr PUT_MODE PUT_LAST = 4;

inline constexpr int32_t ELEMENT_TYPE_KEYS = 1;
inline constexpr int32_t ELEMENT_TYPE_VALUES = 2;
inline constexpr int32_t ELEMENT_TYPE_ENTRIES = 3;

// Raised by the enumerators that refuse to step past their end.
class NoMoreNext : public std::out_of_range {
 public:
  NoMoreNext() : std::out_of_range("no more next") {}
};

inline uint64_t BucketIndex(uint64_t key_hash, uint64_t length) {
  return key_hash % length;
}

// Grows chained buckets to 2n + 1 by the table rule above: old buckets from the last index down,
// each chain from its head, every node pushed at the head of its new bucket. next names a node's
// chain link; hash_of(node) gives its key hash.
template <class Node, class HashOf>
void GrowChains(std::vector<Node*>& table, Node* Node::*next, HashOf&& hash_of) {
  const uint64_t len = table.size() * 2 + 1;
  std::vector<Node*> grown(len, nullptr);
  for (size_t i = table.size(); i-- > 0;) {
    Node* n = table[i];
    while (n != nullptr) {
      Node* following = n->*next;
      Node*& head = grown[BucketIndex(hash_of(*n), len)];
      n->*next = head;
      head = n;
      n = following;
    }
  }
  table.swap(grown);
}

// trunc(float32(length) * load_factor), saturated to the int64 range (the cast alone would be
// undefined for NaN or huge products).
inline int64_t TableThreshold(uint64_t length, float load_factor) {
  const float t = static_cast<float>(length) * load_factor;
  if (!(t > 0.0f)) return 0;
  if (t >= 9.2e18f) return INT64_MAX;
  return static_cast<int64_t>(t);
}

// Constructor arguments may come from configuration: a capacity below 1 becomes 1 and a load
// factor that is not a positive finite number becomes the default, so that a table can neither
// divide by zero nor double on every new key.
inline uint64_t ValidCapacity(int64_t capacity) {
  return capacity < 1 ? 1 : static_cast<uint64_t>(capacity);
}
inline float ValidLoadFactor(float load_factor) {
  return (std::isfinite(load_factor) && load_factor > 0.0f) ? load_factor : DEFAULT_LOAD_FACTOR;
}

inline bool PutsFront(PUT_MODE mode) {
  return mode == PUT_FORCE_FIRST || mode == PUT_FIRST;
}

// The value a text-keyed or 64-bit-keyed map hands out where it has "the empty text": a new
// key's put result and a value enumerator past its end. A value type that can be built from a
// text gets the empty text; any other type has no such value (nullopt) unless it specialises this.
template <class V>
struct EmptyText {
  static std::optional<V> Get() {
    if constexpr (std::is_constructible_v<V, std::string_view>) {
      return V(std::string_view{});
    } else {
      return std::nullopt;
    }
  }
};

// One entry of a table. key and key_hash never change after creation; value and the links are
// guarded by the owning table's mutex.
template <class K, class V>
struct LinkedEntry {
  LinkedEntry() : is_header(true), key_hash(0), key(), value() {}
  LinkedEntry(K k, uint64_t h, V v)
      : is_header(false), key_hash(h), key(std::move(k)), value(std::move(v)) {}
  LinkedEntry(const LinkedEntry&) = delete;
  LinkedEntry& operator=(const LinkedEntry&) = delete;

  std::atomic<uint32_t> refs{1};
  const bool is_header;
  const uint64_t key_hash;
  const K key;
  V value;
  LinkedEntry* hash_next = nullptr;  // bucket chain, owns nothing
  LinkedEntry* link_next = nullptr;  // order list, owns one reference unless null or a header
  LinkedEntry* link_prev = nullptr;  // order list, owns nothing
};

template <class E>
inline void RetainEntry(E* e) {
  if (e != nullptr && !e->is_header) e->refs.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference; an entry that loses its last one is freed together with the references
// it held along link_next, in a loop so a long chain never recurses.
template <class E>
inline void ReleaseEntry(E* e) {
  while (e != nullptr && !e->is_header && e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    E* next = e->link_next;
    delete e;
    e = next;
  }
}

// Traits: Key, Value, static uint64_t Hash(const Key&), static bool Equal(stored, probe), and
// kHashFirst: compare the stored hash before Equal (only where equal keys always have equal
// hashes, so that the shortcut cannot change a result).
template <class Traits>
class LinkedTable {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Entry = LinkedEntry<Key, Value>;

  LinkedTable(int64_t capacity, float load_factor)
      : table_(ValidCapacity(capacity), nullptr), load_factor_(ValidLoadFactor(load_factor)) {
    threshold_ = TableThreshold(table_.size(), load_factor_);
    header_.link_next = &header_;
    header_.link_prev = &header_;
  }
  LinkedTable(const LinkedTable&) = delete;
  LinkedTable& operator=(const LinkedTable&) = delete;
  ~LinkedTable() { ReleaseEntry(DetachAllLocked()); }

  std::mutex& mu() const { return mu_; }

  int64_t Size() const { return count_.load(std::memory_order_relaxed); }
  int64_t Max() const { return max_.load(std::memory_order_relaxed); }
  void SetMax(int64_t max) { max_.store(max, std::memory_order_relaxed); }
  bool IsFull() const {
    const int64_t m = Max();
    return m > 0 && Size() >= m;
  }

  // Table length and growth threshold, read under the lock.
  uint64_t Capacity() const {
    std::lock_guard<std::mutex> g(mu_);
    return table_.size();
  }
  int64_t Threshold() const {
    std::lock_guard<std::mutex> g(mu_);
    return threshold_;
  }
  // Empties the table under the lock and releases the old chain after unlocking.
  void Clear() {
    Entry* old;
    {
      std::lock_guard<std::mutex> g(mu_);
      old = DetachAllLocked();
    }
    ReleaseEntry(old);
  }
  // The keys in list order, copied under the lock.
  std::vector<Key> KeyArray() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Key> keys;
    keys.reserve(static_cast<size_t>(Size()));
    ForEachLocked([&](const Entry& e) { keys.push_back(e.key); });
    return keys;
  }

  // REQUIRES: mu() held, for everything below.
  float LoadFactor() const { return load_factor_; }

  Entry* FindLocked(const Key& key, uint64_t hash) const {
    for (Entry* e = table_[BucketIndex(hash, table_.size())]; e != nullptr; e = e->hash_next) {
      if constexpr (Traits::kHashFirst) {
        if (e->key_hash != hash) continue;
      }
      if (Traits::Equal(e->key, key)) return e;
    }
    return nullptr;
  }

  Entry* FirstLocked() const { return header_.link_next == &header_ ? nullptr : header_.link_next; }
  Entry* LastLocked() const { return header_.link_prev == &header_ ? nullptr : header_.link_prev; }

  // Moves an existing entry as a forcing put mode says; other modes leave it in place.
  void MoveLocked(Entry* e, PUT_MODE mode) {
    if (mode == PUT_FORCE_FIRST && header_.link_next != e) {
      UnlinkListKeepRef(e);
      LinkFront(e);
    } else if (mode == PUT_FORCE_LAST && header_.link_prev != e) {
      UnlinkListKeepRef(e);
      LinkBack(e);
    }
  }

  // Inserts a key known to be absent: evicts down to max - 1 at the far end (each evicted entry
  // gets `cleared` as its value), grows if count has reached the threshold, then chains the new
  // entry at its bucket head and links it at the end the mode names.
  Entry* InsertLocked(Key key, uint64_t hash, Value value, PUT_MODE mode, const Value& cleared) {
    const int64_t m = Max();
    if (m > 0) {
      while (Size() >= m) {
        Entry* victim = PutsFront(mode) ? LastLocked() : FirstLocked();
        if (victim == nullptr) break;
        UnlinkLocked(victim, cleared);
      }
    }
    if (Size() >= threshold_) RehashLocked();
    auto* e = new Entry(std::move(key), hash, std::move(value));
    Entry*& head = table_[BucketIndex(hash, table_.size())];
    e->hash_next = head;
    head = e;
    if (PutsFront(mode)) {
      LinkFront(e);
    } else {
      LinkBack(e);
    }
    count_.store(Size() + 1, std::memory_order_relaxed);
    return e;
  }

  // Takes a linked entry out of its bucket and the order list, clears its links, stores
  // `cleared` as its value and returns the value it held.
  Value UnlinkLocked(Entry* e, const Value& cleared) {
    Entry** link = &table_[BucketIndex(e->key_hash, table_.size())];
    while (*link != nullptr && *link != e) link = &(*link)->hash_next;
    if (*link == e) *link = e->hash_next;
    e->hash_next = nullptr;
    count_.store(Size() - 1, std::memory_order_relaxed);
    Value v = std::exchange(e->value, cleared);
    UnlinkListKeepRef(e);
    ReleaseEntry(e);  // the reference its predecessor held
    return v;
  }

  // Empties the table as Clear does and returns the old chain's first entry together with the
  // header's reference on it; the caller releases it (preferably after unlocking).
  Entry* DetachAllLocked() {
    for (size_t i = table_.size(); i-- > 0;) table_[i] = nullptr;
    Entry* first = FirstLocked();
    header_.link_next = &header_;
    header_.link_prev = &header_;
    count_.store(0, std::memory_order_relaxed);
    return first;
  }

  template <class F>
  void ForEachLocked(F&& f) const {
    for (Entry* e = header_.link_next; e != &header_; e = e->link_next) f(*e);
  }

  // Every entry, buckets from the last index down, each chain from its head; stops when f
  // returns true and reports whether it did.
  template <class F>
  bool AnyInBucketsLocked(F&& f) const {
    for (size_t i = table_.size(); i-- > 0;) {
      for (Entry* e = table_[i]; e != nullptr; e = e->hash_next) {
        if (f(*e)) return true;
      }
    }
    return false;
  }

  // Reorders by the keys: the entries are sorted by `less`, the table is emptied as Clear does
  // and every key and value is put again with PUT_LAST (so max applies). Returns the old chain
  // for the caller to release. A throwing comparison leaves the table unchanged.
  template <class Less>
  Entry* SortLocked(Less&& less, const Value& cleared) {
    std::vector<Entry*> items;
    items.reserve(static_cast<size_t>(Size()));
    ForEachLocked([&](Entry& e) { items.push_back(&e); });
    MergeSort(items, [&](const Entry* a, const Entry* b) { return less(a->key, b->key); });
    Entry* old = DetachAllLocked();
    for (Entry* e : items) InsertLocked(e->key, e->key_hash, e->value, PUT_LAST, cleared);
    return old;
  }

  // The cursor's first entry, retained for it.
  Entry* RetainFirst() const {
    std::lock_guard<std::mutex> g(mu_);
    Entry* first = header_.link_next;
    RetainEntry(first);
    return first;
  }

 private:
  void LinkFront(Entry* e) {
    Entry* next = header_.link_next;
    e->link_next = next;  // takes over the header's reference on next
    e->link_prev = &header_;
    next->link_prev = e;
    header_.link_next = e;  // the reference e was created or kept with
  }
  void LinkBack(Entry* e) {
    Entry* prev = header_.link_prev;
    e->link_next = &header_;
    e->link_prev = prev;
    prev->link_next = e;  // prev pointed at the header: it owned nothing before
    header_.link_prev = e;
  }
  // Leaves the caller holding the reference that e's predecessor held on it.
  void UnlinkListKeepRef(Entry* e) {
    Entry* prev = e->link_prev;
    Entry* next = e->link_next;
    if (prev == nullptr || next == nullptr) return;
    prev->link_next = next;  // takes over e's reference on next
    next->link_prev = prev;
    e->link_next = nullptr;
    e->link_prev = nullptr;
  }

  void RehashLocked() {
    GrowChains(table_, &Entry::hash_next, [](const Entry& e) { return e.key_hash; });
    threshold_ = TableThreshold(table_.size(), load_factor_);
  }

  // Bottom-up merge sort: stays within bounds whatever the comparison answers, unlike
  // std::sort, which may run off the array under an inconsistent caller-supplied order.
  template <class Cmp>
  static void MergeSort(std::vector<Entry*>& a, Cmp&& less) {
    const size_t n = a.size();
    std::vector<Entry*> tmp(n);
    for (size_t width = 1; width < n; width *= 2) {
      for (size_t lo = 0; lo < n; lo += 2 * width) {
        const size_t mid = std::min(lo + width, n);
        const size_t hi = std::min(lo + 2 * width, n);
        size_t i = lo, j = mid, k = lo;
        while (i < mid && j < hi) tmp[k++] = less(a[j], a[i]) ? a[j++] : a[i++];
        while (i < mid) tmp[k++] = a[i++];
        while (j < hi) tmp[k++] = a[j++];
      }
      a.swap(tmp);
    }
  }

  mutable std::mutex mu_;
  std::vector<Entry*> table_;  // guarded by mu_
  Entry header_;               // links guarded by mu_
  std::atomic<int64_t> count_{0};
  int64_t threshold_ = 0;  // guarded by mu_
  const float load_factor_;
  std::atomic<int64_t> max_{0};
};

// The position of an enumeration: holds a reference on the entry it hands out next.
template <class Table>
class Cursor {
 public:
  using Entry = typename Table::Entry;

  explicit Cursor(const Table* t) : table_(t), cur_(t->RetainFirst()) {}
  Cursor(Cursor&& o) noexcept : table_(o.table_), cur_(std::exchange(o.cur_, nullptr)) {}
  Cursor& operator=(Cursor&& o) noexcept {
    if (this != &o) {
      ReleaseEntry(cur_);
      table_ = o.table_;
      cur_ = std::exchange(o.cur_, nullptr);
    }
    return *this;
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { ReleaseEntry(cur_); }

  bool HasMore() const { return cur_ != nullptr && !cur_->is_header; }

  // Under the table's lock: lets take() copy out of the current entry and moves on along
  // link_next. Returns false, without calling take, past the end.
  template <class F>
  bool Step(F&& take) {
    if (!HasMore()) return false;
    Entry* old = cur_;
    {
      std::lock_guard<std::mutex> g(table_->mu());
      take(*old);
      Entry* next = old->link_next;
      RetainEntry(next);
      cur_ = next;
    }
    ReleaseEntry(old);
    return true;
  }

 private:
  const Table* table_;
  Entry* cur_;
};

// A handle on one entry, as the entry enumerators hand it out. The key is fixed; the value is
// read and written under the table's lock. An empty handle (past the end) has no entry.
template <class Table>
class EntryRef {
 public:
  using Entry = typename Table::Entry;
  using Key = typename Table::Key;
  using Value = typename Table::Value;

  EntryRef() = default;
  // Takes over one reference on e.
  EntryRef(const Table* t, Entry* e) : table_(t), e_(e) {}
  EntryRef(const EntryRef& o) : table_(o.table_), e_(o.e_) { RetainEntry(e_); }
  EntryRef(EntryRef&& o) noexcept : table_(o.table_), e_(std::exchange(o.e_, nullptr)) {}
  EntryRef& operator=(EntryRef o) noexcept {
    std::swap(table_, o.table_);
    std::swap(e_, o.e_);
    return *this;
  }
  ~EntryRef() { ReleaseEntry(e_); }

  explicit operator bool() const { return e_ != nullptr; }
  // REQUIRES: a non-empty handle, for the three below.
  const Key& GetKey() const { return e_->key; }
  Value GetValue() const {
    std::lock_guard<std::mutex> g(table_->mu());
    return e_->value;
  }
  // Stores v and returns the previous value.
  Value SetValue(Value v) {
    std::lock_guard<std::mutex> g(table_->mu());
    return std::exchange(e_->value, std::move(v));
  }

 private:
  const Table* table_ = nullptr;
  Entry* e_ = nullptr;
};

// Steps a cursor and hands out an entry handle.
template <class Table>
EntryRef<Table> StepEntry(const Table* t, Cursor<Table>& c) {
  typename Table::Entry* got = nullptr;
  c.Step([&](typename Table::Entry& e) {
    RetainEntry(&e);
    got = &e;
  });
  return EntryRef<Table>(t, got);
}

// ---- Default text forms ("%v") of keys and values in ToString texts. ----

template <class T>
void AppendText(std::string& out, const T& v);

template <class T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};
template <class T>
concept PointerLike = requires(const T& t) {
  static_cast<bool>(t);
  *t;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void AppendText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    out.append(buf, static_cast<size_t>(n > 0 ? n : 0));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (HasToString<T>) {
    out += v.ToString();
  } else if constexpr (PointerLike<T>) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "<nil>";
    }
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

}  // namespace tessel::hmap
