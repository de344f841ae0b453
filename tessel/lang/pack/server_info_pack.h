// ServerInfoPack (25856): a description of a server, and the one pack type whose body does not
// begin with the common header. The header fields exist in memory only. Body: Version as Int3,
// Port, UpTime and KeepTime as Decimals, ServerName as Text, Attr as by WriteMapValue. Host is
// kept in memory only as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/map_value.h"

namespace tessel::pack {

class ServerInfoPack final : public HeaderPack {
 public:
  // KeepTime 10000, UpTime the server-adjusted time now, Attr an empty map.
  ServerInfoPack();

  int16_t GetPackType() const override { return PACK_SERVERINFO; }
  // Raises a WriteError when Attr is absent (a read that met another code than 80 leaves it so).
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  int32_t Version = 0;
  std::string Host;
  int64_t Port = 0;
  std::string ServerName;
  int64_t UpTime = 0;
  std::shared_ptr<value::MapValue> Attr = value::NewMapValue();
  int64_t KeepTime = 10000;
};

std::unique_ptr<ServerInfoPack> NewServerInfoPack();

}  // namespace tessel::pack
