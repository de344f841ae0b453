// StatUserAgentPack (type 4608): request counts by user-agent text hash. The statistics tables keep
// one pack as their live, bounded table and send it at the window's end. Byte form: header, then
// the table in the count-table form.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/lang/pack/count_table.h"
#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

inline constexpr int64_t STAT_USERAGENT_TABLE_MAX_SIZE = 500;

class StatUserAgentPack : public HeaderPack {
 public:
  StatUserAgentPack() { UserAgents->SetMax(STAT_USERAGENT_TABLE_MAX_SIZE); }
  int16_t GetPackType() const override { return PACK_STAT_USER_AGENT; }
  void Write(io::DataOutputX& out) override {
    header.Write(out);
    WriteCountTable(out, *UserAgents);
  }
  void Read(io::DataInputX& in) override {
    header.Read(in);
    ReadCountTable(in, *UserAgents);
  }

  // User-agent text hash to request count; capacity 101, load factor 0.75.
  std::unique_ptr<hmap::IntIntLinkedMap> UserAgents = std::make_unique<hmap::IntIntLinkedMap>();
};

}  // namespace tessel::pack
