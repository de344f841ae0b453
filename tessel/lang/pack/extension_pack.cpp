#include "tessel/lang/pack/extension_pack.h"

#include <string>
#include <utility>
#include <vector>

#include "tessel/io/io_error.h"

namespace tessel::pack {

void ExtensionPack::Write(io::DataOutputX& out) {
  if (!Header || !Value) throw io::WriteError("ExtensionPack: cannot write an absent map");
  header.Write(out);
  out.WriteByte(0).WriteBool(IsProjectWide);
  toHeaderBytes(out, *Header);
  Value->WriteValue(out);
}

void ExtensionPack::Read(io::DataInputX& in) {
  header.Read(in);
  in.ReadByte();  // version, any value
  IsProjectWide = in.ReadBool();
  Header = toHeaderObject(in);
  value::ValuePtr v = value::ReadValue(in);
  if (v->GetValueType() != value::INT_VALUE_MAP) {
    throw io::ReadError("ExtensionPack: value is not an int map: code " +
                        std::to_string(v->GetValueType()));
  }
  Value = std::static_pointer_cast<value::IntMapValue>(std::move(v));
}

std::unique_ptr<ExtensionPack> NewExtensionPack() {
  return std::make_unique<ExtensionPack>();
}

void toHeaderBytes(io::DataOutputX& out, const hmap::StringIntLinkedMap& map) {
  // One walk gives both the count and the entries, so the two always agree.
  std::vector<std::pair<std::string, int32_t>> entries;
  entries.reserve(static_cast<size_t>(map.Size()));
  for (auto en = map.Entries(); en.HasMoreElements();) {
    auto e = en.NextElement();
    if (e) entries.emplace_back(e.GetKey(), e.GetValue());
  }
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& [key, v] : entries) {
    out.WriteText(key);
    out.WriteInt(v);
  }
}

std::unique_ptr<hmap::StringIntLinkedMap> toHeaderObject(io::DataInputX& in) {
  auto map = hmap::NewStringIntLinkedMap();
  const int64_t n = in.ReadDecimal();
  // Each entry takes at least two bytes of input, so a false count ends at the end of the data.
  for (int64_t i = 0; i < n; ++i) {
    std::string key = in.ReadText();
    map->Put(key, in.ReadInt());
  }
  return map;
}

}  // namespace tessel::pack
