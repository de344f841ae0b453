// LogSinkZipPack (5901): a batch of log-sink packs, optionally gzip-compressed. Body after the
// header: Status as Byte, RecordCount as Decimal, Records as Blob. Records holds the packs as
// type Short plus body, back to back (gzip-compressed when Status is ZIPPED).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/log_sink_pack.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/zip_pack.h"  // UN_ZIPPED, ZIPPED

namespace tessel::pack {

class LogSinkZipPack final : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_LOGSINK_ZIP; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  // While Status is UN_ZIPPED and the bytes are at least min_size long: Status becomes ZIPPED and
  // Records their gzip (a failed gzip leaves no records). Otherwise Records takes the bytes as
  // they are. RecordCount is the caller's to set.
  void SetRecords(std::span<const uint8_t> bytes, int64_t min_size);
  // The log-sink packs of Records (gunzipped first when ZIPPED; a failed gunzip gives none), each
  // stamped with this batch's Pcode, Oid, Okind and Onode; packs of other types are read and
  // skipped. No Records gives an empty list. Fewer packs than RecordCount, or a type the factory
  // does not build, raises a ReadError.
  std::vector<std::unique_ptr<LogSinkPack>> GetRecords() const;

  // "LogSinkZipPack ", the header text, "records=", the length of Records and " bytes".
  std::string ToString() const override;

  std::optional<io::Bytes> Records;
  int64_t RecordCount = 0;
  uint8_t Status = UN_ZIPPED;
};

}  // namespace tessel::pack
