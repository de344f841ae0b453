/*
 * Implements a chained hash table in which lookups, updates and walks take the mutex and then call
 * helpers that assume it is already held. Put and Add search for the key first and link a new node
 * only when the search fails, which keeps keys unique and count_ equal to the number of linked
 * nodes. Reads that cover the whole table go through one walk, so arrays, snapshots, bytes and
 * text agree on order. Loading from bytes is built on Put and therefore locks pair by pair.
 */
#include "tessel/util/hmap/int_int_map.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tessel::hmap {
namespace {

// Truncation of length x load factor computed in single precision, kept within int64.
int64_t ThresholdFor(size_t length, float load_factor) {
  // 101 buckets at 0.75 give 75.75, cut to 75; 203 give 152.25, cut to 152; a single bucket gives
  // 0.
  float t = static_cast<float>(length) * load_factor;
  // Converting a float outside the int64 range is undefined, so large products stop here. The
  // negated test would also catch NaN.
  if (!(t < 9.0e18f)) return INT64_MAX;
  return static_cast<int64_t>(t);
}

float ValidLoadFactor(float lf) {
  // NaN fails the first comparison and infinity the second, so both fall back to the default.
  return (lf > 0 && std::isfinite(lf)) ? lf : IntIntMap::kDefaultLoadFactor;
}

size_t ValidCapacity(int32_t capacity) {
  return static_cast<size_t>(std::clamp(capacity, int32_t{1}, IntIntMap::kMaxInitialCapacity));
}

// 32-bit addition that wraps instead of overflowing.
int32_t WrapAdd(int32_t a, int32_t b) {
  // Signed overflow is undefined, so the sum is taken unsigned: INT32_MAX + 1 becomes INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

std::string IntIntEntry::ToString() const {
  return std::to_string(key_) + "=" + std::to_string(value_);
}

int32_t IntIntMapEnumer::NextInt() {
  if (pos_ >= items_.size()) throw std::out_of_range("no more next int");
  // The position advances before the type is looked at, so a kEntries walk also uses up an entry
  // here. NextElement shares this position.
  const IntIntEntry& e = items_[pos_++];
  switch (type_) {
    case kKeys:
      return e.GetKey();
    case kValues:
      return e.GetValue();
    default:
      return 0;
  }
}

IntIntEntry IntIntMapEnumer::NextElement() {
  if (pos_ >= items_.size()) throw std::out_of_range("no more next");
  return items_[pos_++];
}

IntIntMap::IntIntMap(int32_t capacity, float load_factor)
    : table_(ValidCapacity(capacity), nullptr), load_factor_(ValidLoadFactor(load_factor)) {
  threshold_ = ThresholdFor(table_.size(), load_factor_);
}

IntIntMap::~IntIntMap() {
  // Frees the nodes without taking the lock, so no other thread may still be using the map.
  clear();
}

IntIntMap::Node* IntIntMap::find(int32_t key) const {
  for (Node* n = table_[BucketOf(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return n;
  }
  return nullptr;
}

// The caller must have checked that the key is absent, since a second node for it would hide the
// older one.
void IntIntMap::insert(int32_t key, int32_t value) {
  if (count_.load(std::memory_order_relaxed) >= threshold_) rehash();
  // The bucket is chosen after any growth, because rehash replaces the table and changes the
  // modulus.
  Node*& head = table_[BucketOf(key)];
  head = new Node{key, value, head};
  count_.fetch_add(1, std::memory_order_relaxed);
}

void IntIntMap::rehash() {
  // Allocated before any node moves, so a failed allocation leaves the old table whole.
  std::vector<Node*> grown(table_.size() * 2 + 1, nullptr);
  for (size_t i = table_.size(); i-- > 0;) {
    Node* n = table_[i];
    while (n != nullptr) {
      Node* next = n->next;
      // BucketOf would still divide by the old table's size here, so the new size is used
      // directly.
      Node*& head = grown[static_cast<uint64_t>(static_cast<int64_t>(n->key)) % grown.size()];
      n->next = head;
      head = n;
      n = next;
    }
  }
  table_ = std::move(grown);
  threshold_ = ThresholdFor(table_.size(), load_factor_);
}

void IntIntMap::clear() {
  for (size_t i = table_.size(); i-- > 0;) {
    Node* n = table_[i];
    table_[i] = nullptr;
    while (n != nullptr) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  count_.store(0, std::memory_order_relaxed);
}

int32_t IntIntMap::Get(int32_t key) const {
  std::lock_guard lk(lock_);
  Node* n = find(key);
  return n ? n->value : NONE;
}

bool IntIntMap::ContainsKey(int32_t key) const {
  std::lock_guard lk(lock_);
  return find(key) != nullptr;
}

bool IntIntMap::ContainsValue(int32_t value) const {
  std::lock_guard lk(lock_);
  bool found = false;
  // The walk cannot stop early; a match merely skips the remaining comparisons.
  walk([&](const Node* n) { found = found || n->value == value; });
  return found;
}

int32_t IntIntMap::Put(int32_t key, int32_t value) {
  std::lock_guard lk(lock_);
  if (Node* n = find(key)) return std::exchange(n->value, value);
  insert(key, value);
  return NONE;
}

int32_t IntIntMap::Add(int32_t key, int32_t delta) {
  std::lock_guard lk(lock_);
  // The sum is computed from the old value before exchange stores it and hands the old value back.
  if (Node* n = find(key)) return std::exchange(n->value, WrapAdd(n->value, delta));
  insert(key, delta);
  return delta;
}

int32_t IntIntMap::AddIfExist(int32_t key, int32_t delta) {
  std::lock_guard lk(lock_);
  Node* n = find(key);
  if (!n) return 0;
  n->value = WrapAdd(n->value, delta);
  return n->value;
}

int32_t IntIntMap::Remove(int32_t key) {
  std::lock_guard lk(lock_);
  // link addresses the pointer that leads to n, be it the bucket head or the previous node's next,
  // so unlinking is the same in both places.
  Node** link = &table_[BucketOf(key)];
  for (Node* n = *link; n != nullptr; link = &n->next, n = n->next) {
    if (n->key == key) {
      *link = n->next;
      int32_t value = n->value;
      delete n;
      count_.fetch_sub(1, std::memory_order_relaxed);
      return value;
    }
  }
  return NONE;
}

void IntIntMap::Clear() {
  std::lock_guard lk(lock_);
  if (count_.load(std::memory_order_relaxed) != 0) clear();
}

IntIntMapEnumer IntIntMap::Snapshot(IntIntMapEnumer::Type type) const {
  std::vector<IntIntEntry> items;
  std::lock_guard lk(lock_);
  items.reserve(static_cast<size_t>(count_.load(std::memory_order_relaxed)));
  walk([&](const Node* n) { items.emplace_back(n->key, n->value); });
  return IntIntMapEnumer(std::move(items), type);
}

std::vector<int32_t> IntIntMap::KeyArray() const {
  std::lock_guard lk(lock_);
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(count_.load(std::memory_order_relaxed)));
  walk([&](const Node* n) { out.push_back(n->key); });
  return out;
}

std::vector<int32_t> IntIntMap::ValueArray() const {
  std::lock_guard lk(lock_);
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(count_.load(std::memory_order_relaxed)));
  walk([&](const Node* n) { out.push_back(n->value); });
  return out;
}

void IntIntMap::Sort(const std::function<bool(int32_t, int32_t)>& less) {
  std::lock_guard lk(lock_);
  std::vector<Node*> nodes;
  nodes.reserve(static_cast<size_t>(count_.load(std::memory_order_relaxed)));
  walk([&](Node* n) { nodes.push_back(n); });
  // A merge sort stays within the array even under a comparison that is no strict weak order.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](const Node* a, const Node* b) { return less(a->key, b->key); });
  // Up to here only the pointer array was reordered, so an exception from less leaves the chains
  // untouched.
  std::fill(table_.begin(), table_.end(), nullptr);
  // The entries are put back as they are: they fitted below the threshold before, so the
  // re-insertion never grows the table, and no entry needs to be made again.
  for (Node* n : nodes) {
    Node*& head = table_[BucketOf(n->key)];
    n->next = head;
    head = n;
  }
}

void IntIntMap::ToBytes(io::DataOutputX& out) const {
  std::lock_guard lk(lock_);
  out.WriteDecimal(count_.load(std::memory_order_relaxed));
  walk([&](const Node* n) {
    out.WriteDecimal(n->key);
    out.WriteDecimal(n->value);
  });
}

IntIntMap& IntIntMap::ToObject(io::DataInputX& in) {
  int64_t n = in.ReadDecimal();
  // No lock is held across the loop, since Put takes the non-re-entrant mutex itself; other
  // threads can see a partly loaded map. A zero or negative count reads no pairs.
  for (int64_t i = 0; i < n; ++i) {
    auto key = static_cast<int32_t>(in.ReadDecimal());
    auto value = static_cast<int32_t>(in.ReadDecimal());
    Put(key, value);
  }
  return *this;
}

std::string IntIntMap::ToString() const {
  std::lock_guard lk(lock_);
  std::string out = "{";
  bool first = true;
  walk([&](const Node* n) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(n->key);
    out += '=';
    out += std::to_string(n->value);
  });
  out += '}';
  return out;
}

int64_t IntIntMap::valueSum() const {
  std::lock_guard lk(lock_);
  // The 64-bit accumulator widens every value before it is added.
  int64_t sum = 0;
  walk([&](const Node* n) { sum += n->value; });
  return sum;
}

}  // namespace tessel::hmap
