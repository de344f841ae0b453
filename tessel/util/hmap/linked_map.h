// LinkedMap<V>: the insertion-linked map keyed by caller-defined keys (caller statistics by
// project and kind or object, pairs and triples of hashes, outgoing calls by URL, host and port).
//
// A key implements LinkedKey and is shared: the map keeps the very object that was put (a later
// put of an equal key object replaces the value and keeps the first key object). The bucket is
// taken from the probe key's Hash on every operation; the chain is searched with the stored
// key's Equals(probe) for every entry, without comparing hashes first. Rehash and eviction use
// the hash stored at insertion, so a key whose Hash changed while stored can neither be lost by
// growth nor stall an eviction.
//
// Contract of a key: Hash does not change while the key is in a map; equal keys have equal
// hashes; Hash, Equals and ToString run under the map's lock and must not use the same map.
// Equals may throw when given a key of another kind; the failure reaches the caller of the map
// operation and the map is left unchanged.
//
// A null key is never stored: Put answers nullopt and stores nothing, lookups miss.
// A put of a new key answers EmptyText<V>; enumerators never raise (past the end: a null key,
// EmptyText<V> or V{}, an empty entry handle).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/util/hmap/element_linked_map.h"

namespace tessel::hmap {

class LinkedKey {
 public:
  virtual ~LinkedKey() = default;
  virtual bool Equals(const LinkedKey& other) const = 0;
  virtual uint64_t Hash() const = 0;
  // The key's default text form, used by ToString of maps and entries.
  virtual std::string ToString() const = 0;
};

using LinkedKeyPtr = std::shared_ptr<const LinkedKey>;

template <class V>
struct LinkedKeyTraits {
  using Key = LinkedKeyPtr;
  using Value = V;
  static constexpr bool kHashFirst = false;
  static constexpr bool kRaisePastEnd = false;
  static uint64_t Hash(const LinkedKeyPtr& k) { return k->Hash(); }
  static bool Equal(const LinkedKeyPtr& stored, const LinkedKeyPtr& probe) {
    return stored->Equals(*probe);
  }
  static bool Valid(const LinkedKeyPtr& k) { return k != nullptr; }
  static std::optional<V> NewKeyResult() { return EmptyText<V>::Get(); }
  static std::optional<V> PastEndValue() { return EmptyText<V>::Get(); }
};

template <class V>
class LinkedMap : public ElementLinkedMap<LinkedKeyTraits<V>> {
 public:
  // 101 buckets, load factor 0.75, threshold 75.
  LinkedMap() = default;
  // A capacity below 1 becomes 1 and a load factor that is not a positive finite number becomes
  // 0.75.
  LinkedMap(int64_t capacity, float load_factor)
      : ElementLinkedMap<LinkedKeyTraits<V>>(capacity, load_factor) {}
};

template <class V>
std::unique_ptr<LinkedMap<V>> NewLinkedMapDefault() {
  return std::make_unique<LinkedMap<V>>();
}
template <class V>
std::unique_ptr<LinkedMap<V>> NewLinkedMap(int64_t capacity, float load_factor) {
  return std::make_unique<LinkedMap<V>>(capacity, load_factor);
}

}  // namespace tessel::hmap
