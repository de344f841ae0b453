// LongKeyLinkedMap<V>: the insertion-linked map keyed by signed 64-bit numbers (live
// transactions by id, parked packs, statistics by 64-bit hash, averaging windows).
//
// Key hash: key XOR (key >> 32) with an arithmetic shift, kept whole (the hash of -1 is 0).
// A put of a new key answers EmptyText<V>; enumerators past their end give 0 / EmptyText<V>
// (V{} where V has none) and never raise.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/util/hmap/element_linked_map.h"

namespace tessel::hmap {

template <class V>
struct LongKeyTraits {
  using Key = int64_t;
  using Value = V;
  static constexpr bool kHashFirst = false;
  static constexpr bool kRaisePastEnd = false;
  static uint64_t Hash(int64_t k) { return static_cast<uint64_t>(k ^ (k >> 32)); }
  static bool Equal(int64_t stored, int64_t probe) { return stored == probe; }
  static bool Valid(int64_t) { return true; }
  static std::optional<V> NewKeyResult() { return EmptyText<V>::Get(); }
  static std::optional<V> PastEndValue() { return EmptyText<V>::Get(); }
};

template <class V>
class LongKeyLinkedMap : public ElementLinkedMap<LongKeyTraits<V>> {
 public:
  // 101 buckets, load factor 0.75.
  LongKeyLinkedMap() = default;
  // A capacity below 1 becomes 1 and a load factor that is not a positive finite number becomes
  // 0.75 (the live-transaction table takes both from the configuration).
  LongKeyLinkedMap(int64_t capacity, float load_factor)
      : ElementLinkedMap<LongKeyTraits<V>>(capacity, load_factor) {}
};

template <class V>
std::unique_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMapDefault() {
  return std::make_unique<LongKeyLinkedMap<V>>();
}
// Never fails: arguments out of range are mended as the constructor says.
template <class V>
std::unique_ptr<LongKeyLinkedMap<V>> NewLongKeyLinkedMap(int64_t capacity, float load_factor) {
  return std::make_unique<LongKeyLinkedMap<V>>(capacity, load_factor);
}

}  // namespace tessel::hmap
