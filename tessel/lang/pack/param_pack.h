// ParamPack (type 256): a named-parameter message. Remote commands from the collection server
// arrive as parameter packs and their replies leave as the same packs turned into responses; the
// agent's boot information and the parameter messages of extensions travel as ones too.
//
// Body after the header: Id as Int, Request as Decimal, Response as Decimal, then the parameters
// in the map's insertion order as a MapValue body (Decimal count, then key Text and WriteValue).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/map_value.h"

namespace tessel::pack {

class ParamPack final : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_PARAMETER; }

  // Parameters read are put into the existing map: entries already there stay, a key that
  // repeats keeps its first place and takes the later value.
  void Read(io::DataInputX& in) override;
  // A parameter without a value raises io::WriteError before anything is written.
  void Write(io::DataOutputX& out) override;
  // "ParamPack", the header text, the Id/Request/Response lines and the map's text.
  std::string ToString() const override;

  // The value under key, or NULL_VALUE when the key is absent.
  value::ValuePtr Get(const std::string& key) const;
  // The map under key; nullptr when the key is absent. Any other kind of value raises
  // value::ValueError.
  std::shared_ptr<value::MapValue> GetMap(const std::string& key) const;
  // The text of a text value (code 50); "" when absent or of another code.
  std::string GetString(const std::string& key) const { return table.GetString(key); }
  // The number of a decimal value (code 20); 0 when absent or of another code.
  int64_t GetLong(const std::string& key) const { return table.GetLong(key); }

  // A present key keeps its place and takes the new value; a new key goes to the end. The value
  // must not be absent: a pack holding an absent value cannot be written.
  void Put(const std::string& key, value::ValuePtr v) { table.Put(key, std::move(v)); }
  void PutString(const std::string& key, std::string_view v) { table.PutString(key, v); }
  void PutLong(const std::string& key, int64_t v) { table.PutLong(key, v); }

  void Clear() { table.Clear(); }
  int Size() const { return static_cast<int>(table.Size()); }
  // The keys in insertion order.
  value::detail::StringValueTable::Keys_t Keys() const { return table.Keys(); }

  // Puts every entry of m in m's order; nullptr leaves the pack unchanged.
  ParamPack& SetMapValue(const value::MapValue* m);
  ParamPack& SetMapValue(const std::shared_ptr<value::MapValue>& m) { return SetMapValue(m.get()); }
  // A pending request becomes the answered one: Response takes Request, Request becomes 0.
  // A pack with Request 0 stays as it is.
  ParamPack& ToResponse();

  int32_t Id = 0;
  value::MapValue table;
  int64_t Request = 0;
  int64_t Response = 0;
};

}  // namespace tessel::pack
