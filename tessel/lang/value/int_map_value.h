// IntMapValue: the keyed map value with signed 32-bit keys (code 81); each key travels as an Int.
// Same order, merge-on-read and equality rules as MapValue.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/lang/value/map_value.h"

namespace tessel::value {

class IntMapValue final : public KeyedMapValue<int32_t, detail::IntValueTable, INT_VALUE_MAP> {
 public:
  // The keys in the map's order; past the end NextInt raises hmap::NoMoreNext.
  detail::IntValueTable::Keys_t Keys() const { return table.Keys(); }
  // The Byte 81, then the body; returns out.
  io::DataOutputX& WriteValue(io::DataOutputX& out) const;
};

std::shared_ptr<IntMapValue> NewIntMapValue();

}  // namespace tessel::value
