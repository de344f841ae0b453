// ExtensionPack (5632): a table of named integer columns with an integer-keyed value map. Body
// after the header: version Byte 0, IsProjectWide as Bool, the header table (toHeaderBytes), and
// Value as by WriteValue (code 81).
#pragma once

#include <memory>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/int_map_value.h"
#include "tessel/util/hmap/number_linked_map.h"

namespace tessel::pack {

class ExtensionPack final : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_EXTENSION; }
  void Write(io::DataOutputX& out) override;
  // IsProjectWide is true only for the byte 1; the last value must be an integer-keyed map.
  void Read(io::DataInputX& in) override;

  bool IsProjectWide = false;
  // Never absent; its absent value is 0.
  std::unique_ptr<hmap::StringIntLinkedMap> Header = hmap::NewStringIntLinkedMap();
  // Never absent.
  std::shared_ptr<value::IntMapValue> Value = value::NewIntMapValue();
};

std::unique_ptr<ExtensionPack> NewExtensionPack();

// The header table: the entry count as Decimal, then each entry in map order as its key (Text)
// and its number (Int).
void toHeaderBytes(io::DataOutputX& out, const hmap::StringIntLinkedMap& map);
// A new map (capacity 101, load factor 0.75) with the entries read, put in order.
std::unique_ptr<hmap::StringIntLinkedMap> toHeaderObject(io::DataInputX& in);

}  // namespace tessel::pack
