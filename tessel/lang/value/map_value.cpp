#include "tessel/lang/value/map_value.h"

namespace tessel::value {

void MapValue::PutAll(const MapValue& other) {
  if (&other == this) return;
  // A copy of the other map's entries, so the two maps' locks are never held together.
  for (const auto& [key, v] : other.table.Snapshot()) table.Put(key, v);
}

std::shared_ptr<MapValue> NewMapValue() {
  return std::make_shared<MapValue>();
}

io::DataOutputX& WriteMapValue(io::DataOutputX& out, const MapValue& m) {
  out.WriteByte(VALUE_MAP);
  m.Write(out);
  return out;
}

std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in) {
  if (in.ReadByte() != VALUE_MAP) return nullptr;
  auto m = std::make_shared<MapValue>();
  m->Read(in);
  return m;
}

}  // namespace tessel::value
