// TEMPORARY stand-in until the composite keys land; replaced by the real PKIND/POID.
#include "tessel/lang/pack/counter_caller_key.h"

#include "tessel/io/io_error.h"

namespace tessel::pack {
namespace {
// A map key made of a kind and two numbers. Equals and Hash must stay in step: keys that compare
// equal need the same hash.
struct TmpKey : hmap::LinkedKey {
  CallerKeyKind kind;
  int64_t pcode;
  int32_t second;
  TmpKey(CallerKeyKind k, int64_t p, int32_t s) : kind(k), pcode(p), second(s) {}
  bool Equals(const hmap::LinkedKey& o) const override {
    auto* t = dynamic_cast<const TmpKey*>(&o);
    return t && t->kind == kind && t->pcode == pcode && t->second == second;
  }
  uint64_t Hash() const override {
    // The kind is left out, so keys of two kinds with the same numbers share a hash and Equals
    // separates them. For pcode 5 and second 7 the result is 961 + 217 + 5 = 1183.
    return 961 + 31 * static_cast<uint64_t>(static_cast<int64_t>(second)) +
           (static_cast<uint64_t>(pcode) ^ (static_cast<uint64_t>(pcode) >> 32));
  }
  std::string ToString() const override { return "tmp"; }
};
}  // namespace

CallerKeyParts CallerKeyPartsOf(const hmap::LinkedKey* key, CallerKeyKind kind) {
  // The cast of a null key gives null, so an absent key and a foreign one end in the same error.
  auto* t = dynamic_cast<const TmpKey*>(key);
  if (!t || t->kind != kind) throw io::WriteError("caller key of the wrong kind");
  return {t->pcode, t->second};
}

hmap::LinkedKeyPtr NewCallerKey(CallerKeyKind kind, int64_t pcode, int32_t second) {
  return std::make_shared<TmpKey>(kind, pcode, second);
}

}  // namespace tessel::pack
