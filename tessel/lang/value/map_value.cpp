#include "tessel/lang/value/map_value.h"

namespace tessel::value {

void MapValue::PutAll(const MapValue& other) {
  if (&other == this) return;
  other.ForEach([this](const std::string& key, const ValuePtr& v) { Put(key, v); });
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
