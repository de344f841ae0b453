/*
 * Writes an int map with its code byte in front of the body, and makes empty maps.
 */
#include "tessel/lang/value/int_map_value.h"

namespace tessel::value {

io::DataOutputX& IntMapValue::WriteValue(io::DataOutputX& out) const {
  out.WriteByte(INT_VALUE_MAP);
  Write(out);
  return out;
}

std::shared_ptr<IntMapValue> NewIntMapValue() {
  return std::make_shared<IntMapValue>();
}

}  // namespace tessel::value
