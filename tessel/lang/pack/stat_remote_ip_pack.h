// StatRemoteIpPack (type 4352): request counts by client IPv4 address. The statistics tables keep
// one pack as their live, bounded table and send it at the window's end. Byte form: header, then
// the table in the count-table form.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/lang/pack/count_table.h"
#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

inline constexpr int64_t STAT_REMOTEIP_TABLE_MAX_SIZE = 10000;

class StatRemoteIpPack : public HeaderPack {
 public:
  StatRemoteIpPack() { IpTable->SetMax(STAT_REMOTEIP_TABLE_MAX_SIZE); }
  int16_t GetPackType() const override { return PACK_STAT_REMOTE_IP; }
  void Write(io::DataOutputX& out) override {
    header.Write(out);
    WriteCountTable(out, *IpTable);
  }
  void Read(io::DataInputX& in) override {
    header.Read(in);
    ReadCountTable(in, *IpTable);
  }

  // Client address (as a 32-bit number) to request count; capacity 101, load factor 0.75.
  std::unique_ptr<hmap::IntIntLinkedMap> IpTable = std::make_unique<hmap::IntIntLinkedMap>();
};

}  // namespace tessel::pack
