// IntMapValue: the keyed map value with signed 32-bit keys (code 81); each key travels as an Int.
// Same order, merge-on-read and equality rules as MapValue.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/lang/value/map_value.h"

namespace tessel::value {

class IntMapValue final : public KeyedMapValue<int32_t, INT_VALUE_MAP> {
 public:
  // Enumerates the keys in the map's order; past the end NextInt gives 0.
  class IntEnumer {
   public:
    explicit IntEnumer(const Table* t) : keys_(t) {}
    bool HasMoreElements() const { return keys_.HasMoreElements(); }
    int32_t NextInt() { return keys_.Next(); }

   private:
    detail::KeyEnumer<int32_t> keys_;
  };

  IntEnumer Keys() const { return IntEnumer(&table()); }
  // The Byte 81, then the body; returns out.
  io::DataOutputX& WriteValue(io::DataOutputX& out) const;
};

std::shared_ptr<IntMapValue> NewIntMapValue();

}  // namespace tessel::value
