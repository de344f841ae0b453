// StringKeyLinkedMap<V>: the insertion-linked map keyed by texts, the most used map of the agent
// (MapValue entries, pack parameters, extra transaction fields, reply rows).
//
// Key hash: the 32-bit text hash sign-extended to 64 bits, so "123456789" (hash -873187034)
// lands in bucket 61 of 101. The empty text is a valid key (hash 0, bucket 0).
// A put of a new key answers EmptyText<V> (the empty text where V can hold one, else nullopt);
// enumerators past their end give the empty text / EmptyText<V> (V{} where V has none) and never
// raise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tessel/util/hash/hash.h"
#include "tessel/util/hmap/element_linked_map.h"

namespace tessel::hmap {

template <class V>
struct StringKeyTraits {
  using Key = std::string;
  using Value = V;
  static constexpr bool kHashFirst = true;
  static constexpr bool kRaisePastEnd = false;
  static uint64_t Hash(std::string_view k) { return hash::TableHash(hash::HashStr(k)); }
  static bool Equal(const std::string& stored, const std::string& probe) { return stored == probe; }
  static bool Valid(const std::string&) { return true; }
  static std::optional<V> NewKeyResult() { return EmptyText<V>::Get(); }
  static std::optional<V> PastEndValue() { return EmptyText<V>::Get(); }
};

template <class V>
class StringKeyLinkedMap : public ElementLinkedMap<StringKeyTraits<V>> {
 public:
  // 101 buckets, load factor 0.75, threshold 75, unbounded.
  StringKeyLinkedMap() = default;
};

template <class V>
std::unique_ptr<StringKeyLinkedMap<V>> NewStringKeyLinkedMap() {
  return std::make_unique<StringKeyLinkedMap<V>>();
}

}  // namespace tessel::hmap
