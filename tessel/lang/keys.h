// PKIND and POID: composite map keys of a project code with an object kind or an object id. They
// key the caller meters of the transaction meter and the counter pack in LinkedMaps.
//
// A key is shared with the map that holds it (the map keeps the very object it was given), so a
// key must not change while it is in a map. Keys carry no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/util/hmap/linked_map.h"

namespace tessel::lang {

class PKIND final : public hmap::LinkedKey {
 public:
  PKIND() = default;
  PKIND(int64_t pcode, int32_t okind) : PCode(pcode), OKind(okind) {}

  int64_t GetPCode() const { return PCode; }
  int32_t GetOid() const { return OKind; }

  // 961 + 31 * OKind + (PCode ^ (PCode >>> 32)), wrapping on 64 bits.
  uint64_t Hash() const override;
  // Field equality. Raises std::invalid_argument for a key that is not a PKIND.
  bool Equals(const hmap::LinkedKey& other) const override;
  // As above; false for an absent other.
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // By PCode, then OKind: -1, 0 or 1.
  int CompareTo(const PKIND& other) const;
  // "[ PCode , OKind ]\n".
  std::string ToString() const override;

  int64_t PCode = 0;
  int32_t OKind = 0;
};

class POID final : public hmap::LinkedKey {
 public:
  POID() = default;
  POID(int64_t pcode, int32_t oid) : PCode(pcode), Oid(oid) {}

  int64_t GetPCode() const { return PCode; }
  int32_t GetOid() const { return Oid; }

  // 961 + 31 * Oid + (PCode ^ (PCode >>> 32)), wrapping on 64 bits.
  uint64_t Hash() const override;
  // Field equality. Raises std::invalid_argument for a key that is not a POID.
  bool Equals(const hmap::LinkedKey& other) const override;
  bool Equals(const hmap::LinkedKey* other) const { return other != nullptr && Equals(*other); }
  // By PCode, then Oid: -1, 0 or 1.
  int CompareTo(const POID& other) const;
  // "[ PCode , Oid ]\n".
  std::string ToString() const override;

  int64_t PCode = 0;
  int32_t Oid = 0;
};

std::shared_ptr<PKIND> NewPKIND(int64_t pcode, int32_t okind);
std::shared_ptr<POID> NewPOID(int64_t pcode, int32_t oid);

}  // namespace tessel::lang
