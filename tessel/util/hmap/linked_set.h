// LinkedSet: a set of caller-defined keys (LinkedKey) in insertion order with an optional bound,
// as IntLinkedSet. The topology node keeps its listening and outgoing links in two of them.
//
// The bucket comes from the probe key's Hash; a stored key matches when its Equals applied to the
// probe answers true. Growth and eviction use the hash taken at insertion. The set keeps the very
// key object that was put first. A key's Hash, Equals and ToString run under the set's lock and
// must not use the same set; their failures reach the caller and leave the set unchanged.
//
// Answers: Put, PutLast, PutFirst and Remove give the argument for a present key and nullptr
// (nothing) otherwise; RemoveFirst, RemoveLast, GetFirst and GetLast give nullptr for an empty
// set; the key enumerator gives nullptr past its end. A null key is never stored.
#pragma once

#include <memory>

#include "tessel/util/hmap/element_linked_set.h"
#include "tessel/util/hmap/linked_map.h"

namespace tessel::hmap {

struct LinkedSetTraits {
  using Key = LinkedKeyPtr;
  using Value = SetMark;
  using Answer = LinkedKeyPtr;
  static constexpr bool kHashFirst = false;
  static uint64_t Hash(const LinkedKeyPtr& k) { return k->Hash(); }
  static bool Equal(const LinkedKeyPtr& stored, const LinkedKeyPtr& probe) {
    return stored->Equals(*probe);
  }
  static bool Valid(const LinkedKeyPtr& k) { return k != nullptr; }
  static Answer Nothing() { return nullptr; }
  static Answer Some(const LinkedKeyPtr&, const LinkedKeyPtr& probe) { return probe; }
};

class LinkedSet : public ElementLinkedSet<LinkedSetTraits> {
 public:
  LinkedSet() = default;
  LinkedSet& SetMax(int64_t max) {
    ElementLinkedSet::SetMax(max);
    return *this;
  }
};

inline std::unique_ptr<LinkedSet> NewLinkedSet() {
  return std::make_unique<LinkedSet>();
}

}  // namespace tessel::hmap
