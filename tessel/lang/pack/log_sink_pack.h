// LogSinkPack (5898): one log line with tags and optional fields. The link builds one to report a
// pack that was too big to send. Body after the header: version Byte 0, Category as Text, the tag
// hash as Decimal, Tags as by WriteMapValue, Line as Decimal, Content as Text, a Bool that is true
// when Fields is present and not empty, and then (only when true) Fields as by WriteMapValue.
//
// The tag hash follows the tagged-pack rule (computed by the first write that finds it 0 with
// tags present, then kept); TransferOidToTag and ResetTagHash renew it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/lang/pack/pack.h"
#include "tessel/lang/value/map_value.h"

namespace tessel::pack {

class LogSinkPack final : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_LOGSINK; }

  // Raises a WriteError when Tags is absent (a read that met another code than 80 leaves it so).
  void Write(io::DataOutputX& out) override;
  // Tags and Fields are read with ReadMapValue: another first byte leaves the map absent and the
  // read goes on with the next byte. Fields is read only when the flag byte is exactly 1;
  // otherwise it keeps its value.
  void Read(io::DataInputX& in) override;

  // Tags as by WriteMapValue; stores their Hash64 as TagHash and returns the bytes.
  io::Bytes ResetTagHash();
  // Puts each non-zero Oid, Okind and Onode of the header under "oid", "okind" and "onode" when
  // that tag is absent; any tag put resets TagHash to 0, so the next write computes it again.
  void TransferOidToTag();
  // Tags as by WriteMapValue.
  io::Bytes GetTabAsBytes() const;

  const std::string& GetContent() const { return Content; }
  void SetContent(std::string content) { Content = std::move(content); }
  // Version Byte 1, Content as Text, Line as Decimal.
  io::Bytes GetContentBytes() const;
  // Reads bytes of GetContentBytes' form. Never fails: what was read before a failure stays set.
  void SetContentBytes(std::span<const uint8_t> bytes) noexcept;

  std::string ToString() const override;

  std::string Category;
  // 0 means that the next write computes it.
  int64_t TagHash = 0;
  std::shared_ptr<value::MapValue> Tags = value::NewMapValue();
  int64_t Line = 0;
  std::string Content;
  // Extra fields; may be absent.
  std::shared_ptr<value::MapValue> Fields = value::NewMapValue();
};

std::unique_ptr<LogSinkPack> NewLogSinkPack();

}  // namespace tessel::pack
