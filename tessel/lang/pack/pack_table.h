// The type table of the pack factory: one row per type number, with the text that log lines show
// and the constructor of the empty pack (absent for types the agent writes but never reads back).
#pragma once

#include <cstdint>
#include <span>

#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

struct PackTypeRow {
  int16_t type;
  const char* name;     // GetPackTypeString's text; "Unknown" for unnamed types
  PackPtr (*create)();  // nullptr: CreatePack builds nothing for this number
};

std::span<const PackTypeRow> PackTable();

}  // namespace tessel::pack
