// ZipPack (type 5899): a batch of complete packs carried as one pack. The records are the packs'
// WritePack outputs back to back (type Short plus body each), gzip-compressed as a whole when
// Status is ZIPPED.
//
// Body after the header: Status as Byte, RecordCount as Decimal, Records as Blob (absent records
// are written like empty ones).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

// Status of the records of a batch pack.
inline constexpr uint8_t UN_ZIPPED = 0;  // the records as written
inline constexpr uint8_t ZIPPED = 1;     // the gzip stream of those bytes

class ZipPack final : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_ZIP; }
  void Read(io::DataInputX& in) override;
  // Records beyond a Blob raise io::WriteError before anything is written.
  void Write(io::DataOutputX& out) override;
  // "ZipPack ", the header text, " records=", the byte length of Records and " bytes", each two
  // items separated by a blank, then a line break.
  std::string ToString() const override;

  // RecordCount becomes the number of packs and Records their WritePack bytes in order. Status is
  // not touched and nothing is compressed. An absent pack, or one that cannot be written, raises
  // io::WriteError and leaves this pack unchanged.
  ZipPack& SetRecords(std::span<const PackPtr> packs);

  // Takes a batch writer's buffer as Records. When Status is UN_ZIPPED and the buffer holds at
  // least zip_min_size bytes, Status becomes ZIPPED and Records the gzip stream of the buffer;
  // otherwise Records is the buffer unchanged. RecordCount is the caller's to set. Returns the
  // compressor's error text, or "" on success; after a compression failure Status is ZIPPED and
  // Records is absent.
  std::string SetRecords(io::Bytes buffer, int64_t zip_min_size);

  // The packs of the batch, each stamped with this pack's Pcode, Oid, Okind and Onode (its own
  // Time stays); nullopt when Records is absent. Records is read as it stands, without
  // decompression. Raises io::ReadError when Records holds fewer complete packs than
  // RecordCount, a pack of a type CreatePack does not build, or a negative count; the packs of
  // a compressed batch read as an unknown type.
  std::optional<std::vector<PackPtr>> GetRecords() const;

  std::optional<io::Bytes> Records;
  int64_t RecordCount = 0;
  uint8_t Status = UN_ZIPPED;
};

}  // namespace tessel::pack
