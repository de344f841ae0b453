// IntLinkedSet: a set of signed 32-bit keys in insertion order with an optional bound (SetMax)
// that evicts from the end opposite to where new keys go. The text dictionary keeps the hashes of
// the texts it has sent in such sets: Put answers nothing (nullopt) for a hash not yet in the set
// and the hash for one already there, so one call both tests and records.
//
// Key hash: the key sign-extended to 64 bits, read as unsigned. Empty-set answers of RemoveFirst,
// RemoveLast, GetFirst and GetLast are 0; the key enumerator answers 0 past its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tessel/util/hmap/element_linked_set.h"

namespace tessel::hmap {

struct IntLinkedSetTraits {
  using Key = int32_t;
  using Value = SetMark;
  using Answer = std::optional<int32_t>;
  static constexpr bool kHashFirst = true;
  static uint64_t Hash(int32_t k) { return static_cast<uint64_t>(static_cast<int64_t>(k)); }
  static bool Equal(int32_t stored, int32_t probe) { return stored == probe; }
  static bool Valid(int32_t) { return true; }
  static Answer Nothing() { return std::nullopt; }
  static Answer Some(int32_t stored, int32_t) { return stored; }
};

class IntLinkedSet : public ElementLinkedSet<IntLinkedSetTraits> {
 public:
  IntLinkedSet() = default;
  IntLinkedSet& SetMax(int64_t max) {
    ElementLinkedSet::SetMax(max);
    return *this;
  }
};

inline std::unique_ptr<IntLinkedSet> NewIntLinkedSet() {
  return std::make_unique<IntLinkedSet>();
}

}  // namespace tessel::hmap
