// Test support (header-only, so it stays out of the library): extension messages framed as the
// datagram format frames them, from raw bodies or from intake packs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessel/io/data_output.h"
#include "tessel/lang/pack/udp/udp_pack.h"

namespace tessel::testutil {

// The 9-byte header (type, version, body length) and the body.
inline io::Bytes UdpMessage(uint8_t type, int32_t ver, std::span<const uint8_t> body) {
  io::DataOutputX out;
  out.WriteByte(type);
  out.WriteInt(ver);
  out.WriteInt(static_cast<int32_t>(body.size()));
  out.WriteBytes(body);
  return out.Release();
}

// The pack's Write for its own version, framed.
inline io::Bytes UdpMessage(const udp::UdpPack& pack) {
  io::DataOutputX body;
  pack.Write(body);
  return UdpMessage(pack.GetPackType(), pack.GetVersion(), body.View());
}

// A prefix for ver (Txid 1, Time 2, ...; AbstractPack's prefix layout), then the texts.
inline io::Bytes UdpBody(int32_t ver, const std::vector<std::string>& texts) {
  udp::AbstractPack prefix;
  prefix.Ver = ver;
  prefix.Txid = 1;
  prefix.Time = 2;
  prefix.Elapsed = 3;
  prefix.Cpu = 4;
  prefix.Mem = 5;
  prefix.Pid = 6;
  prefix.ThreadId = 7;
  prefix.Index = 8;
  prefix.Parent = 9;
  io::DataOutputX out;
  prefix.WritePrefix(out);
  for (const std::string& t : texts) out.WriteTextShortLength(t);
  return out.Release();
}

}  // namespace tessel::testutil
