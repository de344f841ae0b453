// The caller keys of the counter pack's project-kind and project-object meter groups: the two
// numbers each key carries on the wire, and a new key from them.
#pragma once

#include <cstdint>

#include "tessel/util/hmap/linked_map.h"

namespace tessel::pack {

enum class CallerKeyKind { kPkind, kPoid };

struct CallerKeyParts {
  int64_t pcode;
  int32_t second;  // OKind of a PKIND, Oid of a POID
};

// Raises io::WriteError when the key is absent or not of that kind.
CallerKeyParts CallerKeyPartsOf(const hmap::LinkedKey* key, CallerKeyKind kind);
// A new PKIND or POID.
hmap::LinkedKeyPtr NewCallerKey(CallerKeyKind kind, int64_t pcode, int32_t second);

}  // namespace tessel::pack
