/*
 * Writes and reads a server's description as bare values in one fixed order, which Write and Read
 * must share because nothing in the body labels them.
 */
#include "tessel/lang/pack/server_info_pack.h"

#include "tessel/io/io_error.h"
#include "tessel/util/dateutil/clock.h"

namespace tessel::pack {

ServerInfoPack::ServerInfoPack() : UpTime(dateutil::Now()) {}

void ServerInfoPack::Write(io::DataOutputX& out) {
  // Checked before the first byte goes out, so a refused write leaves the output untouched.
  if (!Attr) throw io::WriteError("ServerInfoPack: cannot write an absent Attr map");
  out.WriteInt3(Version).WriteDecimal(Port).WriteDecimal(UpTime).WriteDecimal(KeepTime);
  out.WriteText(ServerName);
  value::WriteMapValue(out, *Attr);
}

void ServerInfoPack::Read(io::DataInputX& in) {
  Version = in.ReadInt3();
  Port = in.ReadDecimal();
  UpTime = in.ReadDecimal();
  KeepTime = in.ReadDecimal();
  ServerName = in.ReadText();
  Attr = value::ReadMapValue(in);
}

std::unique_ptr<ServerInfoPack> NewServerInfoPack() {
  return std::make_unique<ServerInfoPack>();
}

}  // namespace tessel::pack
