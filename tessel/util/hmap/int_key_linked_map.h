// IntKeyLinkedMap<V>: the insertion-linked map keyed by signed 32-bit numbers (meter tables,
// URL pattern detectors, meter tables carried in the counter pack).
//
// Key hash: key AND 0x7FFFFFFF. A put of a new key answers nullopt (nothing), as do
// RemoveFirst/RemoveLast of an empty map; enumerators raise NoMoreNext ("no more next") past
// their end.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "tessel/util/hmap/element_linked_map.h"
#include "tessel/util/hmap/int_linked_set.h"

namespace tessel::hmap {

template <class V>
struct IntKeyTraits {
  using Key = int32_t;
  using Value = V;
  static constexpr bool kHashFirst = false;
  static constexpr bool kRaisePastEnd = true;
  static uint64_t Hash(int32_t k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(k) & 0x7FFFFFFFu);
  }
  static bool Equal(int32_t stored, int32_t probe) { return stored == probe; }
  static bool Valid(int32_t) { return true; }
  static std::optional<V> NewKeyResult() { return std::nullopt; }
  static std::optional<V> PastEndValue() { return std::nullopt; }
};

template <class V>
class IntKeyLinkedMap : public ElementLinkedMap<IntKeyTraits<V>> {
  using Base = ElementLinkedMap<IntKeyTraits<V>>;
  using Entry = typename Base::Entry;

 public:
  // 101 buckets, load factor 0.75.
  IntKeyLinkedMap() = default;
  // A capacity below 1 becomes 1 and a load factor that is not a positive finite number becomes
  // 0.75. NewIntKeyLinkedMap is the refusing form.
  IntKeyLinkedMap(int64_t capacity, float load_factor) : Base(capacity, load_factor) {}

  // Whether some entry holds a value equal to v, visiting the buckets from the last index down.
  // A pointer-like V that is null is refused with std::invalid_argument("Value is Nil").
  bool ContainsValue(const V& v) const {
    if constexpr (PointerLike<V>) {
      if (!v) throw std::invalid_argument("Value is Nil");
    }
    std::lock_guard<std::mutex> g(this->t_.mu());
    return this->t_.AnyInBucketsLocked([&](const Entry& e) { return e.value == v; });
  }

  // The value of key, moving its entry to the back (most recently used end); nullopt if absent.
  std::optional<V> GetLRU(int32_t key) {
    std::lock_guard<std::mutex> g(this->t_.mu());
    Entry* e = this->t_.FindLocked(key, IntKeyTraits<V>::Hash(key));
    if (e == nullptr) return std::nullopt;
    this->t_.MoveLocked(e, PUT_FORCE_LAST);
    return e->value;
  }

  // As ToString, with a newline after every pair.
  std::string ToFormatString() const { return this->Format(true); }

  typename Base::Values_t ValueIterator() const { return this->Values(); }

  // A new unbounded IntLinkedSet holding the keys in the map's list order. Walks the keys
  // without the map's lock, so keys put or removed meanwhile may or may not be in it.
  std::unique_ptr<IntLinkedSet> GetKeySet() const {
    auto set = NewIntLinkedSet();
    for (auto keys = this->Keys(); keys.HasMoreElements();) set->Put(keys.NextKey());
    return set;
  }
};

template <class V>
std::unique_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMapDefault() {
  return std::make_unique<IntKeyLinkedMap<V>>();
}
// Refuses a negative capacity ("Capacity Error") and a load factor that is not above 0 ("Load
// Count Error") by returning no map; a capacity of 0 becomes 1.
template <class V>
std::unique_ptr<IntKeyLinkedMap<V>> NewIntKeyLinkedMap(int64_t capacity, float load_factor) {
  if (capacity < 0 || !(load_factor > 0.0f)) return nullptr;
  return std::make_unique<IntKeyLinkedMap<V>>(capacity, load_factor);
}

}  // namespace tessel::hmap
